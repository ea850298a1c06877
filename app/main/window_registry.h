// The application's windows other than the main one, kept by scene id and
// value text ("vm-window" with a VM's UUID): opening an open window brings
// it forward, opening a closed one makes it afresh. A scene is declared with
// the factory that makes its windows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/viewkit/scene_window.h"

namespace corvane::app {

class WindowRegistry {
public:
    // Makes the window for a value; none when the value means nothing to
    // the scene (the window group then shows nothing).
    using Factory = std::function<std::unique_ptr<SceneWindow>(const std::string& value)>;

    void declare(std::string sceneID, Factory factory);
    bool declares(std::string_view sceneID) const;
    // Shows the scene's window for that value: brought forward when it is
    // open, else made and shown. False for a scene not declared or a value
    // its factory refuses.
    bool open(std::string_view sceneID, std::string_view value = {});
    bool isOpen(std::string_view sceneID, std::string_view value = {}) const;
    std::size_t openCount() const;
    // Closes every window (the application's end).
    void closeAll();

private:
    std::map<std::string, Factory, std::less<>> factories_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<SceneWindow>> windows_;
};

// The "vm-window" scene's factory: the value is the VM's UUID.
WindowRegistry::Factory vmWindowFactory(class VMLibrary& library);

}  // namespace corvane::app

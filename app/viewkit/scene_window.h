// A window of one of the application's scenes as the program's window
// registry holds it, without Qt: shown, brought forward, closed.
#pragma once

namespace corvane::app {

class SceneWindow {
public:
    virtual ~SceneWindow() = default;
    virtual void show() = 0;
    // To the front, as opening an open window does.
    virtual void bringForward() = 0;
    // False once the user closed it.
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

}  // namespace corvane::app

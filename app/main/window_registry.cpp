/*
 * Makes windows on demand through the factory declared for a scene and keeps them in a map under
 * scene id and value. A window that was closed stays in the map until the same key is opened again
 * or closeAll() runs, so the queries ask each window whether it is open instead of going by its
 * presence.
 */
#include "app/main/window_registry.h"

#include "app/detail/widgets/vm_window_view.h"
#include "app/library/vm_library.h"

namespace corvane::app {

// Declaring an id again replaces its factory; windows already made stay in the map.
void WindowRegistry::declare(std::string sceneID, Factory factory) { factories_[std::move(sceneID)] = std::move(factory); }

bool WindowRegistry::declares(std::string_view sceneID) const { return factories_.find(sceneID) != factories_.end(); }

bool WindowRegistry::open(std::string_view sceneID, std::string_view value)
{
    const auto factory = factories_.find(sceneID);
    if (factory == factories_.end()) return false;
    const std::pair<std::string, std::string> key{std::string(sceneID), std::string(value)};
    if (const auto found = windows_.find(key); found != windows_.end()) {
        if (found->second->isOpen()) {
            found->second->bringForward();
            return true;
        }
        // A closed window's state ends with it; a new one starts afresh.
        windows_.erase(found);
    }
    // A refused value leaves no entry behind, so the next open() for it asks the factory again.
    auto window = factory->second(key.second);
    if (!window) return false;
    window->show();
    windows_.emplace(key, std::move(window));
    return true;
}

bool WindowRegistry::isOpen(std::string_view sceneID, std::string_view value) const
{
    const auto found = windows_.find({std::string(sceneID), std::string(value)});
    return found != windows_.end() && found->second->isOpen();
}

std::size_t WindowRegistry::openCount() const
{
    std::size_t count = 0;
    for (const auto& [key, window] : windows_) count += window->isOpen() ? 1 : 0;
    return count;
}

void WindowRegistry::closeAll()
{
    for (auto& [key, window] : windows_) window->close();
    windows_.clear();
}

WindowRegistry::Factory vmWindowFactory(VMLibrary& library)
{
    // The library is captured by reference and must outlive the factory and whatever holds it.
    return [&library](const std::string& value) -> std::unique_ptr<SceneWindow> {
        const auto id = UUID::parse(value);
        if (!id) return nullptr;
        return makeVMWindow(library, *id);
    };
}

}  // namespace corvane::app

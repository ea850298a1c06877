// What the application's end-to-end tests run inside a copy of the installed
// tree: the library as the program assembles it (`makeLibrary`), with its
// event loop, offscreen, and a window a test shows its view in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "app/foundation/event_subscriber.h"
#include "app/library/vm_library.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "models/config/config_mutation_impact.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"

namespace corvane::app::end_to_end_testing {

class AssembledLibrary {
public:
    // Takes the HOME and system root of the test that started this run (the
    // test program's own main gave it fresh ones), then assembles.
    AssembledLibrary();
    // The window first, then the event loop and the library.
    virtual ~AssembledLibrary();
    AssembledLibrary(const AssembledLibrary&) = delete;
    AssembledLibrary& operator=(const AssembledLibrary&) = delete;

    template <class T>
    T run(asio::awaitable<T> work)
    {
        return dispatch::runUntilReady(std::move(work), std::chrono::seconds(200));
    }
    // Whether `done` became true within `limit`, the main queue and Qt's
    // events served meanwhile.
    bool until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

    std::optional<LibraryRecord> record(const UUID& id) const { return library->record(id); }
    runtime::VMRuntimeState state(const UUID& id) const { return library->record(id)->state; }
    // The sequence of the latest state event of the VM.
    std::optional<std::uint64_t> eventSequence(const UUID& id) const;
    // Whether the VM reached `wanted` with a state event newer than `before`.
    bool reachesByEvent(const UUID& id, runtime::VMRuntimeState wanted, std::optional<std::uint64_t> before,
                        std::chrono::seconds limit = std::chrono::seconds(60));
    // The library's current error and those waiting after it.
    std::string errors() const;

    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::unique_ptr<VMLibrary> library;
    std::shared_ptr<CorvaneEventSubscriber> subscriber = CorvaneEventSubscriber::create();
    dispatch::Task<void> events;
    std::unique_ptr<QWidget> window;
};

}  // namespace corvane::app::end_to_end_testing

// The assembled library the end-to-end tests share (no tests of its own).
#include "app/main/assembled_library_testing.h"

#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/qt_application.h"

namespace corvane::app::end_to_end_testing {

using namespace std::chrono_literals;

// Starts the library's event loop as a task on the main queue, which the waiting methods then run
// until their condition holds or the limit passes. Destruction undoes this in order, the library
// outliving its loop.
AssembledLibrary::AssembledLibrary()
{
    adoptOuterHome();
    widget_testing::prepareOffscreenApplication();
    library = makeLibrary(nullptr, cell);
    events = dispatch::spawn(dispatch::Queue::main(), library->runEventLoop(subscriber));
}

AssembledLibrary::~AssembledLibrary()
{
    window.reset();
    events.cancel();
    // Cancelling only requests the end, so the queue is run until the task finishes, for at most 5
    // seconds.
    dispatch::runMainLoopUntil([&] { return events.isDone(); }, 5s);
    // The cell is shared and can outlive the library, so its pointer is cleared first.
    cell->library = nullptr;
    library.reset();
    ui::destroyApplication();
}

bool AssembledLibrary::until(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

std::optional<std::uint64_t> AssembledLibrary::eventSequence(const UUID& id) const
{
    const auto& sequences = library->latestVMStateEventSequence();
    const auto found = sequences.find(id);
    if (found == sequences.end()) return std::nullopt;
    return found->second;
}

bool AssembledLibrary::reachesByEvent(const UUID& id, runtime::VMRuntimeState wanted,
                                      std::optional<std::uint64_t> before, std::chrono::seconds limit)
{
    // The VM must have a record, since state() dereferences it. With `before` at 7, the wanted
    // state alone isn't enough until the sequence differs from 7.
    return dispatch::runMainLoopUntil(
        [&] { return state(id) == wanted && eventSequence(id) && eventSequence(id) != before; }, limit);
}

std::string AssembledLibrary::errors() const
{
    std::string text = library->currentError().value_or("");
    for (const auto& pending : library->pendingErrors()) text += " | " + pending;
    return text;
}

}  // namespace corvane::app::end_to_end_testing

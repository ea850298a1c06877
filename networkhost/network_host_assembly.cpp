#include "networkhost/network_host_assembly.h"

#include <signal.h>

#include <memory>

#include "networkhost/network_host_delegate.h"
#include "platform/ui/models/application.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/signal_source.h"

namespace corvane::networkhost {

int networkHostMain() {
    // Before any thread starts, so that no thread takes SIGTERM's default.
    dispatch::blockSignals({SIGTERM});
    auto& application = ui::ApplicationModel::shared();
    // A termination request, like the platform's, is handled on the main
    // queue's next turn, never inside the code that asks for it.
    auto delegate = std::make_shared<NetworkHostApplicationDelegate>([] {
        dispatch::Queue::main().post([] { ui::ApplicationModel::shared().terminate(0); });
    });
    application.shouldTerminate = [delegate] { return delegate->applicationShouldTerminate(); };
    application.willTerminate = [delegate] { delegate->applicationWillTerminate(); };
    application.onTerminate = [](int status) { dispatch::stopMainLoop(status); };
    application.setActivationPolicy(ui::ActivationPolicy::prohibited);
    dispatch::Queue::main().post([delegate] { delegate->startHost(); });
    return dispatch::runMainLoop();
}

}  // namespace corvane::networkhost

// A small service for the connection tests: serves the name given as its
// argument until SIGTERM, so tests can start it directly or as a registered
// job, and end it by its pid.
//   echo             answers with its argument
//   pid              answers with its process id, as text
//   never            never answers
//   exitNow          ends the process without answering
//   subscribe        sends `didReceiveEvent` with its argument back, then answers
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

namespace dispatch = corvane::dispatch;
namespace xpc = corvane::xpc;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <service name>\n", argv[0]);
        return 64;
    }
    dispatch::blockSignals({SIGTERM, SIGINT});
    dispatch::SignalSource termination({SIGTERM, SIGINT}, [](int) { dispatch::stopMainLoop(0); });

    xpc::Interface interface;
    interface.addCall("echo", [](xpc::Data argument, xpc::Reply reply) { reply(std::move(argument)); })
        .addCall("pid",
                 [](xpc::Data, xpc::Reply reply) {
                     const std::string pid = std::to_string(::getpid());
                     reply(xpc::Data(pid.begin(), pid.end()));
                 })
        .addCall("never", [](xpc::Data, xpc::Reply) {})
        .addCall("exitNow", [](xpc::Data, xpc::Reply) { ::_exit(0); })
        .addCall("subscribe", [](xpc::Data argument, xpc::Reply reply) {
            xpc::Connection::current()->send("didReceiveEvent", argument);
            reply({});
        });

    auto listener = xpc::Listener::forService(argv[1]);
    listener->setDelegate([interface](const std::shared_ptr<xpc::Connection>& connection) {
        connection->setExportedInterface(interface);
        return true;
    });
    try {
        listener->resume();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return dispatch::runMainLoop();
}

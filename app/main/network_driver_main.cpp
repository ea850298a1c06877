// A test program placed as Contents/MacOS/Corvane in a copy of the installed
// tree, so the service takes it for the application: it assembles the
// library model as the application's main does, waits for the service,
// writes the marker file it was given, creates a custom network and prints
// the service's task-history entries (kind|title|detail), one a line, once
// the new network's entry is among them. Exits 0 then, 1 when the service
// never answered or never listed it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/library/vm_library.h"
#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/corvane_request.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

asio::awaitable<int> drive(app::VMLibrary& library, std::filesystem::path marker)
{
    bool answered = false;
    for (int attempt = 0; attempt < 300 && !answered; ++attempt) {
        try {
            const auto response = co_await library.client().send(CorvaneRequest::make<RequestKind::ping>({}), 5);
            answered = response.ok;
        } catch (const std::exception&) {
        }
        if (!answered) co_await dispatch::sleepFor(100ms);
    }
    if (!answered) co_return 1;
    platform::writeFileAtomically(marker, "ready", 0644);
    library.createCustomNetwork();
    const std::string wanted = "Created custom network \"" + library.customNetworks().back().name + "\"";
    for (int attempt = 0; attempt < 300; ++attempt) {
        RequestArguments<RequestKind::activityHistory> arguments;
        arguments.limit = 50;
        try {
            const auto response =
                co_await library.client().send(CorvaneRequest::make<RequestKind::activityHistory>(arguments), 10);
            const auto history = response.decodeResult<TaskHistoryPayload>();
            bool listed = false;
            for (const auto& task : history.tasks) listed = listed || task.title == wanted;
            if (listed) {
                for (const auto& task : history.tasks)
                    std::printf("%s|%s|%s\n", task.kind.c_str(), task.title.c_str(), task.detail.value_or("").c_str());
                co_return 0;
            }
        } catch (const std::exception&) {
        }
        co_await dispatch::sleepFor(100ms);
    }
    co_return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <ready-marker>\n", argv[0]);
        return 2;
    }
    auto cell = std::make_shared<app::LibraryCell>();
    auto library = app::makeLibrary(nullptr, cell);
    int status = 1;
    try {
        status = dispatch::runUntilReady(drive(*library, argv[1]), std::chrono::seconds(120));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // The tasks the save started (the reconcile, the firewall) may still be
    // out; they don't matter to this run.
    std::fflush(nullptr);
    ::_exit(status);
}

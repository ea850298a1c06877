// A test program placed as Contents/MacOS/Corvane in a copy of the installed
// tree, so the service takes it for the application: it assembles the
// library model as the application's main does, waits for the service,
// writes the marker file it was given, creates a custom network and prints
// the service's task-history entries (kind|title|detail), one a line, once
// the new network's entry is among them. Exits 0 then, 1 when the service
// never answered or never listed it. Given "--editor" after the marker, it
// then edits the network in the custom network editor (renamed "Edited in
// the editor", host only, its firewall on with one rule), writes
// "<marker>.editing", waits for "<marker>.go" and flushes the editor's save,
// and prints the history once that update is among it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/customnetwork/custom_network_editor.h"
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

// Waits for the task-history entry of that title; prints the history then.
asio::awaitable<bool> listed(app::VMLibrary& library, std::string wanted, bool print)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        RequestArguments<RequestKind::activityHistory> arguments;
        arguments.limit = 50;
        try {
            const auto response =
                co_await library.client().send(CorvaneRequest::make<RequestKind::activityHistory>(arguments), 10);
            const auto history = response.decodeResult<TaskHistoryPayload>();
            bool found = false;
            for (const auto& task : history.tasks) found = found || task.title == wanted;
            if (found) {
                if (print)
                    for (const auto& task : history.tasks)
                        std::printf("%s|%s|%s\n", task.kind.c_str(), task.title.c_str(), task.detail.value_or("").c_str());
                co_return true;
            }
        } catch (const std::exception&) {
        }
        co_await dispatch::sleepFor(100ms);
    }
    co_return false;
}

asio::awaitable<int> drive(app::VMLibrary& library, std::filesystem::path marker, bool editor)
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
    const auto created = library.customNetworks().back();
    if (!co_await listed(library, "Created custom network \"" + created.name + "\"", !editor)) co_return 1;
    if (!editor) co_return 0;

    app::CustomNetworkEditor edits(library);
    edits.load(created.id);
    edits.edit([](CustomNetworkConfig& network) {
        network.name = "Edited in the editor";
        app::setMode(network, CustomNetworkConfig::NetworkMode::hostOnly);
        NetworkFirewallPolicy policy;
        policy.enabled = true;
        policy.rules.push_back(app::newFirewallRule());
        network.firewall = policy;
    });
    platform::writeFileAtomically(marker.string() + ".editing", "editing", 0644);
    for (int attempt = 0; attempt < 600 && !std::filesystem::exists(marker.string() + ".go"); ++attempt)
        co_await dispatch::sleepFor(50ms);
    // Waits for the lock the test holds, then writes.
    edits.flushAutoSave();
    co_return co_await listed(library, "Updated custom network \"Edited in the editor\"", true) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const bool editor = argc == 3 && std::string(argv[2]) == "--editor";
    if (argc != 2 && !editor) {
        std::fprintf(stderr, "usage: %s <ready-marker> [--editor]\n", argv[0]);
        return 2;
    }
    auto cell = std::make_shared<app::LibraryCell>();
    auto library = app::makeLibrary(nullptr, cell);
    int status = 1;
    try {
        status = dispatch::runUntilReady(drive(*library, argv[1], editor), std::chrono::seconds(120));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // The tasks the save started (the reconcile, the firewall) may still be
    // out; they don't matter to this run.
    std::fflush(nullptr);
    ::_exit(status);
}

// CorvaneService: the background control service and its small tool modes.
// The entry lives apart from the service's libraries so that it can link all
// of them: the modes that need a higher library are answered here.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "service/core/control_server.h"
#include "service/core/service_command.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/nvram_op.h"
#include "service/library/dispatch_install.h"
#include "service/library/library_context.h"
#include "service/library/self_checks.h"
#include "service/library/startup_housekeeping.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string mode = arguments.size() > 1 ? arguments[1] : "";
    // The NVRAM child prints exactly one JSON object and nothing else, so it
    // bypasses the common entry with its error line.
    if (mode == "nvram-op")
        return corvane::service::runNVRAMOpCommand(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    if (mode == "self-test") {
        const auto result = corvane::service::runSelfTest();
        for (const auto& line : result.lines) std::cout << line << "\n";
        return result.passed ? 0 : 1;
    }
    // Every request of the serve mode goes through the dispatch table.
    corvane::service::installDispatchTable();
    corvane::service::installLibraryHandlers(corvane::service::DispatchTable::shared());
    // The start-up steps of the libraries above the core.
    corvane::service::installStandardStartupStep(
        &corvane::service::StartupStepSeams::cleanUpLogs,
        [](corvane::service::ControlServer&, const std::filesystem::path&) {
            corvane::service::cleanUpLogs(corvane::service::LibraryContext::standard(),
                                          corvane::service::serviceLogsFolderURL());
        });
    // The serve mode (also the default) first clears the work folders of
    // creations that an earlier run didn't finish.
    if (mode.empty() || mode == "serve") corvane::service::removeStaleWorkFoldersAtStartup();
    return corvane::service::serviceMain(arguments);
}

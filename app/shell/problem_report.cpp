/*
 * Builds the text summary of a problem report and packs it with logs, operations and recent crash
 * reports into a zip. problemReportSummary, problemReportFileName and problemReportPlaces prepare
 * what goes in and where it is found. writeProblemReportArchive gathers copies in a staging
 * folder, runs ditto on that folder and removes it whether or not the run succeeds. Logs and
 * operations are optional, but an error while copying them ends the report, whereas a crash report
 * that can't be copied is left out.
 */
#include "app/shell/problem_report.h"

#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane::app {

namespace fs = std::filesystem;

std::string problemReportSummary(const ProblemReportInput& input)
{
    const auto boolText = [](bool value) { return std::string(value ? "true" : "false"); };
    std::vector<std::string> lines;
    lines.push_back("Corvane problem report \xE2\x80\x94 " + formatISO8601Fractional(input.now));
    lines.push_back("App build: " + input.appBuild + ", protocol " + std::to_string(input.protocolVersion));
    lines.push_back("macOS: " + input.osVersion);
    // Absent values still take their place in the line, as "?" for the build and protocol and "-"
    // for the pid, so the line keeps its shape when the service doesn't answer.
    lines.push_back("Service reachable: " + boolText(input.serviceReachable) +
                    " build: " + input.serviceBuild.value_or("?") + " protocol: " +
                    (input.serviceProtocol ? std::to_string(*input.serviceProtocol) : "?") +
                    " pid: " + (input.servicePID ? std::to_string(*input.servicePID) : "-"));
    lines.push_back("LaunchAgent: " + input.launchAgentStatus + " installed=" + boolText(input.launchAgentInstalled));
    // An empty entry becomes a blank line between sections, since a line feed is added to each
    // entry at the end.
    lines.emplace_back();
    lines.push_back("VMs (" + std::to_string(input.vms.size()) + "):");
    for (const auto& vm : input.vms) {
        // The first eight characters of the UUID, its first group, tell apart VMs that share a
        // name.
        lines.push_back("- " + vm.name + " [" + vm.id.string().substr(0, 8) + "] " + (vm.macOS ? "macOS" : "linux") +
                        " state=" + vm.state + " cpus=" + std::to_string(vm.cpuCount) +
                        " memMB=" + std::to_string(vm.memoryMB) + " disk=" + (vm.asif ? "asif" : "raw") +
                        " snapshots=" + std::to_string(vm.snapshots) + " runner=" + vm.runnerVersion.value_or("-") +
                        " bundle=" + vm.bundlePath.value_or("?"));
    }
    lines.emplace_back();
    std::string networks;
    // The separator goes before each name but the first: "lab" and "dmz" give "lab, dmz". Without
    // networks the label stands alone.
    for (std::size_t i = 0; i < input.customNetworks.size(); ++i)
        networks += (i > 0 ? ", " : "") + input.customNetworks[i];
    lines.push_back("Custom networks: " + networks);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::string problemReportFileName(Date now)
{
    // The cast drops the fraction of a second. The name goes down to the minute, so two reports
    // made within one minute get the same name.
    const auto seconds = static_cast<std::time_t>(now.secondsSince1970());
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &parts);
    return std::string("Corvane-Report-") + stamp + ".zip";
}

ProblemReportPlaces problemReportPlaces()
{
    const auto support = platform::corvaneSupportDirectory();
    std::error_code error;
    // The overload with an error code doesn't throw for an unusable temporary folder, so /tmp can
    // stand in for it.
    auto temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return {support / "logs", support / "operations",
            platform::homeDirectory() / "Library/Logs/DiagnosticReports", temporary};
}

ProblemReportError::ProblemReportError(int status)
    : std::runtime_error("ditto exited with status " + std::to_string(status) + "."), status_(status)
{
}

namespace {

// Crash reports of the product's processes: "Corvane…", and the command-line
// tool's older name followed by "-" or "_".
bool isProductCrashReport(const std::string& name)
{
    return name.rfind("Corvane", 0) == 0 || name.rfind("tarn-", 0) == 0 || name.rfind("tarn_", 0) == 0;
}

// Symbolic links are copied as links, so a link in the logs doesn't pull in the file or folder it
// points to. Errors are thrown and end the report.
void copyTree(const fs::path& from, const fs::path& to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

std::size_t writeProblemReportArchive(const fs::path& destination, const std::string& summary,
                                      const ProblemReportPlaces& places, Date now)
{
    // The random part keeps reports made at the same time apart. This name is also the archive's
    // top folder, because ditto is told to keep the parent.
    const fs::path staging = places.temporary / ("Corvane-Report-" + UUID::random().string().substr(0, 8));
    fs::create_directories(staging);
    // Takes an error code so that a failed removal can't replace the error being passed on from
    // the catch block.
    const auto removeStaging = [&staging] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    try {
        platform::writeFileAtomically(staging / "summary.txt", summary);
        std::size_t count = 1;
        std::error_code error;
        if (fs::exists(places.logs, error)) {
            copyTree(places.logs, staging / "logs");
            // Counts the top level of the copy rather than of the source, so logs created after
            // copying don't change the number. Three logs and the summary give 4.
            std::size_t entries = 0;
            fs::directory_iterator listing(staging / "logs", error);
            if (!error) {
                for (const auto& entry : listing) {
                    (void)entry;
                    ++entries;
                }
                count = 1 + entries;
            }
        }
        if (fs::exists(places.operations, error)) {
            copyTree(places.operations, staging / "operations");
            // The operations folder adds one, however many files it holds.
            count += 1;
        }
        // 14 days of 86400 seconds. A report dated exactly at the cutoff is still included.
        const Date cutoff = now.addingSeconds(-1'209'600);
        // A crash folder that is missing or can't be opened sets the error, and the report goes on
        // without it.
        fs::directory_iterator reports(places.crashReports, error);
        if (!error) {
            for (const auto& entry : reports) {
                const auto name = entry.path().filename().string();
                if (!isProductCrashReport(name)) continue;
                struct stat info {};
                // A report that vanished since the listing is passed over.
                if (::stat(entry.path().c_str(), &info) != 0) continue;
                const Date modified = Date::fromSecondsSince1970(static_cast<double>(info.st_mtim.tv_sec));
                if (modified < cutoff) continue;
                std::error_code ignored;
                // Made only once a report qualifies, so the archive has no empty crash-reports
                // folder. Repeating the call for later reports does no harm.
                fs::create_directories(staging / "crash-reports", ignored);
                std::error_code copyError;
                fs::copy(entry.path(), staging / "crash-reports" / name, fs::copy_options::recursive, copyError);
                if (!copyError) ++count;
            }
        }
        // Looks at the entry itself without following a link, so a dangling link at the
        // destination is found and removed too, and a link's target stays untouched.
        if (fs::exists(fs::symlink_status(destination, error))) fs::remove(destination);
        const auto result = platform::runProcess(
            platform::toolPath("/usr/bin/ditto"),
            {"-c", "-k", "--sequesterRsrc", "--keepParent", staging.string(), destination.string()});
        if (result.exitStatus != 0) throw ProblemReportError(result.exitStatus);
        removeStaging();
        return count;
    } catch (...) {
        // The staging folder goes first, then the bare throw passes on the original exception with
        // its type, such as ProblemReportError with its status.
        removeStaging();
        throw;
    }
}

}  // namespace corvane::app

// "Report a Problem…": one zip archive of a summary of the application, the
// service and the library, the logs folder, the durable operations and the
// product's crash reports of the last 14 days. Nothing is sent anywhere.
// The summary is made on the main queue from the library's state (handed in
// as plain values); the archive is written off it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"

namespace corvane::app {

struct ProblemReportVM {
    std::string name;
    UUID id;
    bool macOS = false;
    std::string state;  // the runtime state's raw value
    std::int64_t cpuCount = 0;
    std::int64_t memoryMB = 0;
    bool asif = false;
    std::size_t snapshots = 0;
    std::optional<std::string> runnerVersion;
    std::optional<std::string> bundlePath;
};

struct ProblemReportInput {
    Date now;
    std::string appBuild;
    std::int64_t protocolVersion = 3;
    std::string osVersion;
    bool serviceReachable = false;
    std::optional<std::string> serviceBuild;
    std::optional<std::int64_t> serviceProtocol;
    std::optional<std::int64_t> servicePID;
    std::string launchAgentStatus;
    bool launchAgentInstalled = false;
    std::vector<ProblemReportVM> vms;
    std::vector<std::string> customNetworks;
};

// The summary's lines joined by line feeds, with one after the last.
std::string problemReportSummary(const ProblemReportInput& input);
// "Corvane-Report-2026-12-19-1430.zip" in local time.
std::string problemReportFileName(Date now);

struct ProblemReportPlaces {
    std::filesystem::path logs;          // Corvane/logs
    std::filesystem::path operations;    // Corvane/operations
    std::filesystem::path crashReports;  // ~/Library/Logs/DiagnosticReports
    std::filesystem::path temporary;     // where the staging folder goes
};
ProblemReportPlaces problemReportPlaces();

// A failing archiver: "ditto exited with status 3."
class ProblemReportError : public std::runtime_error {
public:
    explicit ProblemReportError(int status);
    int status() const { return status_; }

private:
    int status_;
};

// Writes the archive at `destination` (replacing a file there) and answers
// the number of files in it. Throws the failing step's error; the staging
// folder is removed either way.
std::size_t writeProblemReportArchive(const std::filesystem::path& destination, const std::string& summary,
                                      const ProblemReportPlaces& places, Date now);

}  // namespace corvane::app

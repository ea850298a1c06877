// Whether the worker process of a macOS installation must be taken as
// alive, from its installation record ("installs/<vm id>.json") and the
// service's own table of child processes. A record whose worker is gone is
// then marked failed by the installation follow-up.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/coding_fwd.h"

namespace corvane::service {

struct InstallWorkerSeams {
    // Whether the service's child under "install:<vm id>" is running; the
    // seam takes the process table's lock itself.
    std::function<bool(const std::string& key)> isChildRunning;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// "install:<vm id>".
std::string installProcessKey(const std::string& vmID);

// An integer `workerPID` decides alone: a live runner executable. Otherwise
// a running child under the install key, or an `updatedAt` less than 60 s
// ago (a time ahead counts as recent). Never fails: keys missing or of
// another type lead to the next test, and at the end to false. Any thread.
bool installWorkerAlive(const Json& record, const std::string& vmID, const InstallWorkerSeams& seams);

}  // namespace corvane::service

// What the two sources of the macOS installer share: the follow of one
// install, and the reading of its install record. The follow, the worker's
// exit, the resumption and the cancel are in macos_install_follow.cpp, apart
// from the requests, so that neither source is a long compile.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "base/coding_fwd.h"
#include "base/uuid.h"
#include "platform/dispatch/clock.h"
#include "service/dispatch/macos_install.h"

namespace corvane::service {

// One install followed: its record, its task, and the next tick while the
// follow is not cancelled.
struct MacOSInstaller::Tracker {
    std::string vmID;
    std::filesystem::path recordURL;
    UUID operationID;
    std::mutex lock;
    bool cancelled = false;
    dispatch::ScheduledWork next;
};

// Whether the record says the install ended: complete, or with an error.
bool isFinishedRecord(const Json& record);
// The time of now as the record writes it.
std::string installNowText();
// The record's text under `key`, or `fallback` when it has none.
std::string recordText(const Json& record, const char* key, std::string fallback);
// The record's "fractionCompleted", 0 when it has none.
double recordFraction(const Json& record);

}  // namespace corvane::service

// The progress of a long request as a person watches it: on a terminal one
// line redrawn in place (a bar, percent, rate and time left) from the
// service's activity events, piped a plain log line per step. Redrawn only
// when an event arrives: no timer.
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/records/durable_operation.h"
#include "protocol/records/service_event.h"

namespace corvane::cli {

class ProgressPrinter {
public:
    using Clock = std::chrono::steady_clock;

    ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    // An event of the service; only the activity of image pulls and VM
    // creation (the download and the conversion) is shown. Any thread.
    void take(const ServiceEvent& event);
    // A record at a time (the tests give their own times).
    void take(const DurableOperationRecord& record, Clock::time_point now);
    // Ends the line being redrawn.
    void finish();

private:
    std::ostream& out_;
    bool terminal_;
    std::mutex lock_;
    std::optional<std::string> shownTitle_;
    int loggedStep_ = -1;
    bool lineOpen_ = false;
    // The rate's reckoning: the first sample of the current title.
    std::optional<std::pair<Clock::time_point, std::int64_t>> firstBytes_;
    std::optional<std::pair<Clock::time_point, double>> firstFraction_;
};

}  // namespace corvane::cli

/*
 * Checks that a runtime log line reaches the system log with the right subsystem, category and
 * type, and that a captured sink takes its place. SystemLogEntries collects what arrives at the
 * system log, while CapturedLog collects what the sink receives. The second test runs both
 * together to show that lines from the runtime and from the guest agent go to the sink alone.
 */
#include "runner/runtime/runtime_log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/foundation/system_log.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

// Every system-log entry while it lives.
class SystemLogEntries {
public:
    // The handler keeps a pointer to this object, so the object must stay in place until the
    // destructor removes the handler.
    SystemLogEntries() {
        platform::setSystemLogHandler([this](const platform::SystemLogEntry& entry) {
            // Guards the list in case lines are logged from another thread while a test reads it.
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        });
    }
    ~SystemLogEntries() { platform::setSystemLogHandler({}); }
    // Returns a copy made under the lock, so the caller can go through it while more entries
    // arrive.
    std::vector<platform::SystemLogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::SystemLogEntry> entries_;
};

TEST(RuntimeLog, EachLevelHasItsTextAndItsSystemLogType) {
    struct Case {
        LogLevel level;
        const char* text;
        platform::LogLevel type;
    };
    // The system log types do not map one to one: warn and error both arrive as error, so only the
    // text tells them apart.
    const Case cases[] = {
        {LogLevel::info, "INFO", platform::LogLevel::info},
        {LogLevel::notice, "NOTICE", platform::LogLevel::notice},
        {LogLevel::warn, "WARN", platform::LogLevel::error},
        {LogLevel::error, "ERROR", platform::LogLevel::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logLevelName(c.level), c.text);
        // Made afresh for each case, so exactly one entry is expected every time.
        SystemLogEntries log;
        runtimeLog(c.level, "Suspend", "VM paused; calling saveMachineStateTo\u2026");
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].subsystem, "com.halvorn.Corvane");
        EXPECT_EQ(entries[0].category, "Suspend");
        EXPECT_EQ(entries[0].level, c.type);
        EXPECT_EQ(entries[0].message, "VM paused; calling saveMachineStateTo\u2026");
    }
}

TEST(RuntimeLog, TheGuestAgentPartsWriteThroughTheSameSinkUnderRuntime) {
    SystemLogEntries system;
    std::vector<LogLine> lines;
    {
        // The inner block ends the capture before the checks; the lines are copied out first
        // because they are needed after the log is gone.
        testing::CapturedLog log;
        runtimeLog(LogLevel::info, "Resume", "restoreMachineStateFrom succeeded; calling resume()");
        // The agent's call takes no category, and its lines are filed under "Runtime". The
        // bracketed prefix stays part of the text.
        agent::logRuntime(LogLevel::error, "[PortForward] Tunnel dial to guest:22 failed: Connection refused");
        agent::logRuntime(LogLevel::warn, "[TunnelSocket] client closed before the tunnel opened");
        lines = log.lines();
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "Resume");
    EXPECT_EQ(lines[0].text, "restoreMachineStateFrom succeeded; calling resume()");
    EXPECT_EQ(lines[1].level, LogLevel::error);
    EXPECT_EQ(lines[1].category, "Runtime");
    EXPECT_EQ(lines[1].text, "[PortForward] Tunnel dial to guest:22 failed: Connection refused");
    EXPECT_EQ(lines[2].level, LogLevel::warn);
    EXPECT_EQ(lines[2].category, "Runtime");
    EXPECT_EQ(lines[2].text, "[TunnelSocket] client closed before the tunnel opened");
    // The sink is where the runner sends both logs; nothing goes around it.
    EXPECT_TRUE(system.entries().empty());
}

}  // namespace
}  // namespace corvane::runtime

/*
 * Probes whether this process may reach the local network and records the answer in a JSON file in
 * the support folder. runProbeMode drives it: it probes, writes the first state, then probes again
 * at intervals and writes only changes, until access is allowed or the time is up. Sender, socket
 * failure, clock and sleep come from one mutex-guarded set of hooks, which the testing functions
 * replace.
 */
#include "runner/provisioning/localnetwork/local_network_access.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::provisioning {

namespace local_network_access {

namespace {

void writeReferenceSeconds(ObjectWriter& object, std::string_view key, const Date& date) {
    object.set(key, date.secondsSinceReferenceDate());
}

Date readReferenceSeconds(const ObjectReader& object, std::string_view key) {
    return Date::fromSecondsSinceReferenceDate(object.required<double>(key));
}

}  // namespace

}  // namespace local_network_access

using local_network_access::RunnerResult;
// checkedAt is stored as a plain number of seconds since the reference date; its reader and writer
// must stay exact inverses.
CORVANE_DEFINE_RECORD(RunnerResult,
    field("state", &RunnerResult::state),
    field("checkedAt", &RunnerResult::checkedAt)
        .readWith(local_network_access::readReferenceSeconds)
        .writeWith(local_network_access::writeReferenceSeconds))

namespace {

// Process-wide replacements, read and written under the mutex. An empty function or a zero means
// the default behavior.
struct Hooks {
    std::mutex mutex;
    std::function<int()> sender;
    int socketFailure = 0;
    std::function<double()> now;
    std::function<void(double)> sleep;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

// The platform's sender: nothing leaves this host.
int send(int /*socket*/, const sockaddr_in& /*group*/) {
    std::lock_guard lock(hooks().mutex);
    // The sender returns 0 or an errno value. It runs with the mutex held, so it must not call the
    // setters or reset, which take the same lock.
    return hooks().sender ? hooks().sender() : 0;
}

double now() {
    {
        std::lock_guard lock(hooks().mutex);
        if (hooks().now) return hooks().now();
    }
    using namespace std::chrono;
    // A steady clock keeps the probing period unaffected by changes to the wall clock.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void pause(double seconds) {
    std::function<void(double)> sleep;
    {
        std::lock_guard lock(hooks().mutex);
        // Copied so that the sleep runs without the lock; a replacement may therefore call
        // setSender to change the next probe's result.
        sleep = hooks().sleep;
    }
    if (sleep) sleep(seconds);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

namespace local_network_access {

State sendProbePacket() {
    int socketFailure = 0;
    {
        std::lock_guard lock(hooks().mutex);
        socketFailure = hooks().socketFailure;
    }
    // Any nonzero value simulates a socket that couldn't be opened; which value it is makes no
    // difference.
    const int fd = socketFailure != 0 ? -1 : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return State::unknown;
    const unsigned char ttl = 1;  // never beyond the local link
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251, the multicast DNS group
    const int error = send(fd, group);
    ::close(fd);
    if (error == 0) return State::allowed;
    // Only these three errors count as a refusal. Another one, such as ENETUNREACH, says nothing
    // definite about permission and gives unknown.
    if (error == EPERM || error == EACCES || error == EHOSTUNREACH) return State::denied;
    return State::unknown;
}

void writeRunnerResult(State state) {
    try {
        const auto folder = platform::corvaneSupportDirectory();
        std::error_code ignored;
        // A failure here needs no handling of its own: the write below then fails, and the catch
        // absorbs it.
        std::filesystem::create_directories(folder, ignored);
        const RunnerResult result{state, Date::now()};
        platform::writeFileAtomically(folder / "local-network-runner.json", writeJSON(result.toJSON()));
    } catch (...) {
        // A record that can't be written leaves the previous one in place.
    }
}

// Returns 0 whatever the state; the outcome is in the record. The results denied, denied, allowed
// write two records, denied and then allowed.
int runProbeMode() {
    State last = sendProbePacket();
    writeRunnerResult(last);
    const double firstWrite = now();
    // Counted from after the first write. If probes took no time, the pauses would allow 80
    // further probes, since 80 times 1.5 is 120.
    while (last != State::allowed && now() - firstWrite < 120) {
        pause(1.5);
        const State state = sendProbePacket();
        if (state != last) {
            writeRunnerResult(state);
            last = state;
        }
    }
    return 0;
}

}  // namespace local_network_access

namespace local_network_testing {

void setSender(std::function<int()> sender) {
    std::lock_guard lock(hooks().mutex);
    hooks().sender = std::move(sender);
}

void setSocketFailure(int errnoValue) {
    std::lock_guard lock(hooks().mutex);
    hooks().socketFailure = errnoValue;
}

// Both are replaced together because the loop ends by the clock: a fake sleep should advance the
// fake clock, or a state that never becomes allowed would loop forever.
void setClock(std::function<double()> clock, std::function<void(double)> sleep) {
    std::lock_guard lock(hooks().mutex);
    hooks().now = std::move(clock);
    hooks().sleep = std::move(sleep);
}

// The hooks outlive a single test, so whatever isn't reset carries over to the next one in the
// same process.
void reset() {
    std::lock_guard lock(hooks().mutex);
    hooks().sender = {};
    hooks().socketFailure = 0;
    hooks().now = {};
    hooks().sleep = {};
}

}  // namespace local_network_testing

}  // namespace corvane::provisioning

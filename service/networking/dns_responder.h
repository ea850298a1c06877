// The service's DNS responder for VM names: authoritative for the zones
// "tarn" and "corvane" on UDP 127.0.0.1, never recursing. Which VM a label
// names and which addresses it has is the resolve callback's business; this
// file owns the socket, the receive threads, the wire format and the bound on
// concurrent work (16 queries waiting on the resolver at once, the rest
// dropped). A query the resolver can answer without waiting is answered on
// the receive thread that read it, as a plain DNS server does.
//
// The wire functions are pure and public so that the fuzz target and the
// tests reach them directly.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::dns {

// One question as the responder reads it.
struct DNSQuestion {
    std::string name;  // labels joined with ".", no trailing dot; "" for the root
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    std::size_t end = 0;  // offset just past the first question's QCLASS
};

struct DNSAnswer {
    std::uint16_t type = 0;           // the question's QTYPE
    std::vector<std::uint8_t> data;   // 4 bytes for A, 16 for AAAA
};

enum class DNSRcode : std::uint8_t { noError = 0, nxDomain = 3, refused = 5 };

struct DNSAddresses {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    friend bool operator==(const DNSAddresses&, const DNSAddresses&) = default;
};

// None: the datagram is dropped unanswered (too short, QDCOUNT not 1, a
// pointer or extended label, a label past the end, no room for QTYPE/QCLASS).
std::optional<DNSQuestion> parseQuery(std::span<const std::uint8_t> datagram);
// A records for type 1, AAAA for 28 (texts that don't parse skipped), none
// for any other type.
std::vector<DNSAnswer> buildAnswers(const DNSAddresses& addresses, std::uint16_t qtype);
std::vector<std::uint8_t> encodeReply(std::span<const std::uint8_t> query, std::size_t questionEnd, DNSRcode rcode,
                                      const std::vector<DNSAnswer>& answers);

// What a query asks the resolver: the label left of the zone, or why it is
// answered without one.
struct DNSQueryDecision {
    std::optional<DNSRcode> answerAtOnce;  // REFUSED or NXDOMAIN without asking
    std::string label;                     // lower case; set when answerAtOnce is none
};
DNSQueryDecision decideQuery(const DNSQuestion& question);

// The whole answer to one datagram given a blocking resolver; none: drop.
using DNSResolve = std::function<std::optional<DNSAddresses>(const std::string& label)>;
std::optional<std::vector<std::uint8_t>> handleQuery(std::span<const std::uint8_t> datagram, const DNSResolve& resolve);

// A resolver's answer when it can give one at once, without waiting on
// anything (a scan, another process): true with `answer` set (none: no such
// VM), or false when only the blocking resolver can tell. `answer` comes as
// the receive thread's last query left it: a resolver that fills it in
// place reuses its storage, and the reply is written into the thread's
// reused buffer, so such a query allocates nothing.
using DNSResolveAtOnce = std::function<bool(const std::string& label, std::optional<DNSAddresses>& answer)>;

// The answer to one datagram when it needs no blocking resolve: `reply` set
// (none: drop) and true; false when the query needs the blocking resolver.
bool handleQueryAtOnce(std::span<const std::uint8_t> datagram, const DNSResolveAtOnce& resolve,
                       std::optional<std::vector<std::uint8_t>>& reply);

class CorvaneDNSResponder : public std::enable_shared_from_this<CorvaneDNSResponder> {
public:
    static constexpr int kMaxInFlight = 16;
    static constexpr std::size_t kReceiveBufferSize = 1500;
    // Datagrams read (and replies sent) in one call at most.
    static constexpr std::size_t kReceiveBatch = 32;
    // Threads reading the one socket: the one that waits on it, and helpers
    // it wakes when it reads a full batch (more queries waiting than it
    // answers at once), which read without waiting until the queue is empty.
    // Each answers what it can at once and sends those replies itself. Short
    // of a full batch the one thread answers alone, warm, sleeping only when
    // the queue is empty: threads sharing a queue that one thread keeps up
    // with each find it empty more often, and every such sleep and wake-up
    // costs more than the queries it spares the others.
    static constexpr int kReceiveThreads = 4;

    using Log = std::function<void(std::string_view line)>;

    // Opens nothing. `resolve` may block; it runs on the responder's job
    // threads, up to 16 at once. `resolveAtOnce`, when given, is asked
    // first, on the receive thread: a query it answers is answered there and
    // then, with no job and no hand-over to another thread, and never counts
    // against the bound (it waits on nothing); only the rest become jobs.
    // It is asked from several receive threads at once.
    static std::shared_ptr<CorvaneDNSResponder> make(std::uint16_t port, DNSResolve resolve, Log log,
                                                     DNSResolveAtOnce resolveAtOnce = {});
    ~CorvaneDNSResponder();

    // Binds 127.0.0.1:<port>, starts the receive threads and logs the
    // listening line. While another program holds the port (EADDRINUSE) the
    // first receive thread binds again after a pause, 1 s at first and twice
    // the last one after each failure up to 30 s, and logs the listening line
    // once it is bound; start then answers that error, so that the caller
    // can say DNS is unavailable for now. Throws any other bind error (the
    // POSIX one, platform::Error) and then starts nothing. Once only.
    std::optional<platform::Error> start();

    static constexpr std::chrono::seconds kFirstRebindPause{1};
    static constexpr std::chrono::seconds kLongestRebindPause{30};

    // The port the socket is bound to (the given one, or the one the system
    // chose for 0); 0 before start.
    std::uint16_t boundPort() const;

    // Datagrams the receive threads have read, accepted or dropped (tests
    // wait on it to know a datagram was seen).
    std::uint64_t receivedDatagrams() const;

    // Test hook: closes the current socket under the receive threads, as a
    // descriptor gone bad would be.
    void closeSocketForTesting();

private:
    CorvaneDNSResponder(std::uint16_t port, DNSResolve resolve, Log log, DNSResolveAtOnce resolveAtOnce);
    // The bound socket, closed once nothing uses it any more: a receive
    // thread reading it, or a job about to reply on it, holds it, so no
    // read or send ever reaches a descriptor number reused for something
    // else. `retired` once it is no longer the current one.
    struct Socket {
        explicit Socket(int descriptor) : fd(descriptor) {}
        ~Socket();
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        const int fd;
        std::atomic<bool> retired{false};
    };
    // What one receive thread keeps from batch to batch (its buffers, its
    // replies and the texts of the query it handles), so that a query it
    // answers at once allocates nothing.
    struct Worker;
    // The worker's datagram at `index` of its batch: answered at once into
    // its replies, handed to a job, or dropped.
    void accept(std::span<const std::uint8_t> datagram, std::size_t index, const std::shared_ptr<Socket>& socket,
                Worker& worker);
    // Sends a finished reply unless its socket was closed or replaced
    // meanwhile.
    void sendReply(const std::vector<std::uint8_t>& reply, const Socket& socket, const sockaddr_storage& to,
                   socklen_t length);
    int openSocket(std::uint16_t port);
    std::shared_ptr<Socket> currentSocket() const;
    // The current socket; while there is none, binds one after `pause`.
    std::shared_ptr<Socket> socketFor(std::chrono::seconds& pause);
    // Ends `socket`'s use if it is still current: the other threads reading
    // it wake and find it retired.
    void retire(const std::shared_ptr<Socket>& socket);
    // Reads one batch (waiting for its first datagram when `wait`), answers
    // it and sends its replies; false once the socket is retired, or, not
    // waiting, when nothing was there.
    bool readBatch(const std::shared_ptr<Socket>& socket, Worker& worker, bool wait);
    // Wakes an idle helper, if there is one.
    void wakeHelper();
    // The reading thread: waits on the socket and reopens it.
    [[noreturn]] void receiveLoop();
    // A helper: sleeps until woken, then reads without waiting until the
    // socket's queue is empty.
    [[noreturn]] void helpLoop();
    void noteFailure(int code);
    struct JobThread;
    void runJobs(JobThread& thread);

    struct Job {
        std::vector<std::uint8_t> datagram;
        sockaddr_storage sender{};
        socklen_t senderLength = 0;
        std::shared_ptr<Socket> socket;
    };

    const std::uint16_t port_;
    const DNSResolve resolve_;
    const Log log_;
    const DNSResolveAtOnce resolveAtOnce_;

    // Guards `socket_`: it is replaced only holding the lock exclusively, and
    // read holding it shared, so replies don't wait for each other.
    mutable std::shared_mutex lock_;
    std::shared_ptr<Socket> socket_;
    // Helpers asleep, and their wake-up: one release per helper taken off
    // the count.
    std::atomic<int> idleHelpers_{0};
    std::counting_semaphore<kReceiveThreads> helperWake_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> lastReceiveError_{0};  // swapped, never reset
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<std::uint64_t> received_{0};
    // Whether the listening line was logged: a bind after a busy start logs
    // it, a reopen after a bad descriptor logs the reopen. Set before the
    // receive threads start, then only the reading one touches it.
    bool announced_ = false;

    // One thread per job that may exist, each waiting for the job handed to
    // it; the idle ones are a stack, so that under light load the same few
    // (warm) threads do the work. A thread goes back on the stack before
    // its job leaves `inFlight_`, so a job a receive thread admits always
    // finds one.
    struct JobThread {
        std::binary_semaphore handedOver{0};
        Job job;
    };
    std::vector<std::unique_ptr<JobThread>> jobThreads_;
    std::mutex idleLock_;
    std::vector<JobThread*> idle_;
};

}  // namespace corvane::dns

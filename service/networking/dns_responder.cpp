#include "service/networking/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/utf8.h"
#include "platform/foundation/error.h"

namespace corvane::dns {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kClassIN = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr const char* kThreadName = "com.halvorn.corvane.dns";

void append16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::string listeningLine(std::uint16_t port) {
    return "DNS for *.tarn and *.corvane listening on 127.0.0.1:" + std::to_string(port) + ".";
}

// The errno text of a socket call; the responder logs and fails with it.
platform::Error posixFailure(int code) {
    return platform::Error::posix(code, std::strerror(code));
}

}  // namespace

namespace {

// parseQuery into `question`, whose name keeps its storage from one query to
// the next.
bool parseQueryInto(std::span<const std::uint8_t> datagram, DNSQuestion& question) {
    if (datagram.size() < kHeaderSize) return false;
    if (datagram[4] != 0 || datagram[5] != 1) return false;
    std::size_t position = kHeaderSize;
    std::string& name = question.name;
    name.clear();
    bool first = true;
    while (position < datagram.size()) {
        const std::size_t length = datagram[position];
        if (length == 0) {
            ++position;
            break;
        }
        // Compression pointers and extended label types carry the high bits.
        if (length > kMaxLabel) return false;
        if (position + 1 + length > datagram.size()) return false;
        const std::string_view bytes(reinterpret_cast<const char*>(datagram.data() + position + 1), length);
        if (!first) name += '.';
        if (isValidUTF8(bytes)) name += bytes;
        else name += repairedUTF8(bytes);
        first = false;
        position += 1 + length;
    }
    if (position + 4 > datagram.size()) return false;
    question.type = static_cast<std::uint16_t>(datagram[position] << 8 | datagram[position + 1]);
    question.qclass = static_cast<std::uint16_t>(datagram[position + 2] << 8 | datagram[position + 3]);
    question.end = position + 4;
    return true;
}

}  // namespace

std::optional<DNSQuestion> parseQuery(std::span<const std::uint8_t> datagram) {
    DNSQuestion question;
    if (!parseQueryInto(datagram, question)) return std::nullopt;
    return question;
}

std::vector<DNSAnswer> buildAnswers(const DNSAddresses& addresses, std::uint16_t qtype) {
    std::vector<DNSAnswer> answers;
    if (qtype == kTypeA) {
        for (const auto& text : addresses.ipv4) {
            in_addr address{};
            if (::inet_pton(AF_INET, text.c_str(), &address) != 1) continue;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
            answers.push_back({qtype, std::vector<std::uint8_t>(bytes, bytes + 4)});
        }
    } else if (qtype == kTypeAAAA) {
        for (const auto& text : addresses.ipv6) {
            in6_addr address{};
            if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) continue;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
            answers.push_back({qtype, std::vector<std::uint8_t>(bytes, bytes + 16)});
        }
    }
    return answers;
}

namespace {

// encodeReply into `reply`, which keeps its storage from one reply to the next.
void encodeReplyInto(std::vector<std::uint8_t>& reply, std::span<const std::uint8_t> query, std::size_t questionEnd,
                     DNSRcode rcode, const std::vector<DNSAnswer>& answers) {
    const std::size_t count = std::min<std::size_t>(answers.size(), 0xFFFF);
    reply.clear();
    reply.reserve(questionEnd + count * 28);
    reply.push_back(query[0]);
    reply.push_back(query[1]);
    reply.push_back(static_cast<std::uint8_t>(0x84 | (query[2] & 0x01)));
    reply.push_back(static_cast<std::uint8_t>(rcode));
    append16(reply, 1);
    append16(reply, static_cast<std::uint32_t>(count));
    append16(reply, 0);
    append16(reply, 0);
    reply.insert(reply.end(), query.begin() + kHeaderSize, query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    for (std::size_t i = 0; i < count; ++i) {
        const DNSAnswer& answer = answers[i];
        reply.push_back(0xC0);
        reply.push_back(0x0C);
        append16(reply, answer.type);
        append16(reply, kClassIN);
        reply.insert(reply.end(), {0, 0, 0, 5});
        append16(reply, static_cast<std::uint32_t>(answer.data.size()));
        reply.insert(reply.end(), answer.data.begin(), answer.data.end());
    }
}

// A noError reply with the records of `addresses` the question's type asks
// for, written into `reply` as encodeReplyInto(buildAnswers(...)) would be,
// with no storage but the reply's own: the count is filled in once the
// records are written.
void encodeAddressesInto(std::vector<std::uint8_t>& reply, std::span<const std::uint8_t> query,
                         std::size_t questionEnd, const DNSAddresses& addresses, std::uint16_t qtype) {
    encodeReplyInto(reply, query, questionEnd, DNSRcode::noError, {});
    const bool v4 = qtype == kTypeA;
    if (!v4 && qtype != kTypeAAAA) return;
    std::size_t count = 0;
    for (const std::string& text : v4 ? addresses.ipv4 : addresses.ipv6) {
        if (count == 0xFFFF) break;
        std::uint8_t bytes[16];
        if (::inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) continue;
        const std::size_t length = v4 ? 4 : 16;
        reply.push_back(0xC0);
        reply.push_back(0x0C);
        append16(reply, qtype);
        append16(reply, kClassIN);
        reply.insert(reply.end(), {0, 0, 0, 5});
        append16(reply, static_cast<std::uint32_t>(length));
        reply.insert(reply.end(), bytes, bytes + length);
        ++count;
    }
    reply[6] = static_cast<std::uint8_t>(count >> 8);
    reply[7] = static_cast<std::uint8_t>(count & 0xFF);
}

// decideQuery with the lower-cased name and the label in texts that keep
// their storage: the rcode to answer at once, or none with `label` set.
std::optional<DNSRcode> decideQueryInto(const DNSQuestion& question, std::string& name, std::string& label) {
    if (question.qclass != kClassIN) return DNSRcode::refused;
    name.assign(question.name);
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string_view suffix : {std::string_view(".tarn"), std::string_view(".corvane")}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view rest = std::string_view(name).substr(0, name.size() - suffix.size());
        // The label right of the zone: the last non-empty piece; deeper
        // labels don't matter.
        std::size_t end = rest.size();
        while (end > 0 && rest[end - 1] == '.') --end;
        if (end == 0) return DNSRcode::nxDomain;
        std::size_t begin = rest.rfind('.', end - 1);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        label.assign(rest.substr(begin, end - begin));
        return std::nullopt;
    }
    return DNSRcode::refused;
}

}  // namespace

std::vector<std::uint8_t> encodeReply(std::span<const std::uint8_t> query, std::size_t questionEnd, DNSRcode rcode,
                                      const std::vector<DNSAnswer>& answers) {
    std::vector<std::uint8_t> reply;
    encodeReplyInto(reply, query, questionEnd, rcode, answers);
    return reply;
}

DNSQueryDecision decideQuery(const DNSQuestion& question) {
    DNSQueryDecision decision;
    std::string name;
    decision.answerAtOnce = decideQueryInto(question, name, decision.label);
    return decision;
}

namespace {

// The texts one thread reuses from query to query, the resolver's answer
// included: a resolver that fills it in place (ServiceDNS's) reuses its
// lists' and addresses' storage, so a query answered at once allocates
// nothing.
struct QueryScratch {
    DNSQuestion question;
    std::string name;
    std::string label;
    std::optional<DNSAddresses> addresses;
};

enum class Handled { replied, dropped, needsResolver };

// Both ways of handling a query: `resolve(label, addresses)` answers whether
// it could resolve the label here; when it couldn't, nothing is answered.
// The reply goes into `reply`.
template <class Resolve>
Handled handleQueryWith(std::span<const std::uint8_t> datagram, const Resolve& resolve, QueryScratch& scratch,
                        std::vector<std::uint8_t>& reply) {
    if (!parseQueryInto(datagram, scratch.question)) return Handled::dropped;
    if (datagram[2] & 0x80) return Handled::dropped;  // a response, not a query
    const DNSQuestion& question = scratch.question;
    if (const auto atOnce = decideQueryInto(question, scratch.name, scratch.label)) {
        encodeReplyInto(reply, datagram, question.end, *atOnce, {});
        return Handled::replied;
    }
    std::optional<DNSAddresses>& addresses = scratch.addresses;
    if (!resolve(scratch.label, addresses)) return Handled::needsResolver;
    if (!addresses) encodeReplyInto(reply, datagram, question.end, DNSRcode::nxDomain, {});
    else encodeAddressesInto(reply, datagram, question.end, *addresses, question.type);
    return Handled::replied;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> handleQuery(std::span<const std::uint8_t> datagram,
                                                     const DNSResolve& resolve) {
    QueryScratch scratch;
    std::vector<std::uint8_t> reply;
    const Handled handled = handleQueryWith(
        datagram,
        [&](const std::string& label, std::optional<DNSAddresses>& addresses) {
            if (resolve) addresses = resolve(label);
            return true;
        },
        scratch, reply);
    if (handled != Handled::replied) return std::nullopt;
    return reply;
}

bool handleQueryAtOnce(std::span<const std::uint8_t> datagram, const DNSResolveAtOnce& resolve,
                       std::optional<std::vector<std::uint8_t>>& reply) {
    QueryScratch scratch;
    std::vector<std::uint8_t> bytes;
    reply.reset();
    const Handled handled = handleQueryWith(
        datagram,
        [&](const std::string& label, std::optional<DNSAddresses>& addresses) {
            return resolve && resolve(label, addresses);
        },
        scratch, bytes);
    if (handled == Handled::replied) reply = std::move(bytes);
    return handled != Handled::needsResolver;
}

// ----- The responder -------------------------------------------------------------

// Replies answered on one receive thread, sent together; the storage is
// kept from batch to batch, each reply's bytes included.
struct CorvaneDNSResponder::Worker {
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(kReceiveBatch * kReceiveBufferSize, 0);
    std::array<sockaddr_storage, kReceiveBatch> senders{};
    std::array<iovec, kReceiveBatch> pieces{};
    std::array<mmsghdr, kReceiveBatch> messages{};
    QueryScratch scratch;
    std::array<std::vector<std::uint8_t>, kReceiveBatch> replies;
    std::array<iovec, kReceiveBatch> replyPieces{};
    std::array<mmsghdr, kReceiveBatch> replyMessages{};
    std::size_t replyCount = 0;

    // The reply just written into `replies[replyCount]`, to the sender of
    // the datagram at `index`, joins the batch.
    void addReply(std::size_t index) {
        std::vector<std::uint8_t>& reply = replies[replyCount];
        replyPieces[replyCount] = {reply.data(), reply.size()};
        mmsghdr& message = replyMessages[replyCount];
        message = {};
        message.msg_hdr.msg_name = &senders[index];
        message.msg_hdr.msg_namelen = messages[index].msg_hdr.msg_namelen;
        message.msg_hdr.msg_iov = &replyPieces[replyCount];
        message.msg_hdr.msg_iovlen = 1;
        ++replyCount;
    }
    void sendReplies(const Socket& socket) {
        // Replies whose socket was closed or replaced meanwhile are lost.
        std::size_t sent = 0;
        while (sent < replyCount && !socket.retired.load(std::memory_order_relaxed)) {
            const int n = ::sendmmsg(socket.fd, replyMessages.data() + sent, static_cast<unsigned>(replyCount - sent),
                                     0);
            if (n < 0 && errno == EINTR) continue;
            // A reply the socket refuses is lost, as a single send's would be.
            sent += n > 0 ? static_cast<std::size_t>(n) : 1;
        }
        replyCount = 0;
    }
};

std::shared_ptr<CorvaneDNSResponder> CorvaneDNSResponder::make(std::uint16_t port, DNSResolve resolve, Log log,
                                                               DNSResolveAtOnce resolveAtOnce) {
    return std::shared_ptr<CorvaneDNSResponder>(
        new CorvaneDNSResponder(port, std::move(resolve), std::move(log), std::move(resolveAtOnce)));
}

CorvaneDNSResponder::CorvaneDNSResponder(std::uint16_t port, DNSResolve resolve, Log log,
                                         DNSResolveAtOnce resolveAtOnce)
    : port_(port), resolve_(std::move(resolve)), log_(std::move(log)), resolveAtOnce_(std::move(resolveAtOnce)) {}

CorvaneDNSResponder::Socket::~Socket() { ::close(fd); }

// Only a responder that never started ends (its socket with it); a started
// one lives with its receive threads for the process's life.
CorvaneDNSResponder::~CorvaneDNSResponder() = default;

void CorvaneDNSResponder::sendReply(const std::vector<std::uint8_t>& reply, const Socket& socket,
                                    const sockaddr_storage& to, socklen_t length) {
    if (socket.retired.load(std::memory_order_relaxed)) return;  // closed or replaced meanwhile: lost
    (void)::sendto(socket.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

int CorvaneDNSResponder::openSocket(std::uint16_t port) {
    // Close-on-exec: every program the service starts would hold the port otherwise.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw posixFailure(errno ? errno : EIO);
    // No SO_REUSEADDR: on Linux it would let a second responder share the
    // port with a live one instead of failing, and queries would go astray.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno ? errno : EADDRINUSE;
        ::close(fd);
        throw posixFailure(code);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) boundPort_ = ntohs(bound.sin_port);
    return fd;
}

std::optional<platform::Error> CorvaneDNSResponder::start() {
    std::shared_ptr<Socket> socket;
    std::optional<platform::Error> busy;
    try {
        socket = std::make_shared<Socket>(openSocket(port_));
    } catch (const platform::Error& error) {
        if (!error.is(std::errc::address_in_use)) throw;
        // The caller reports this one; the receive thread's retries don't again.
        busy = error;
        lastReceiveError_ = EADDRINUSE;
    }
    announced_ = !busy;
    {
        const std::unique_lock guard(lock_);
        socket_ = std::move(socket);
    }
    // As many job threads as jobs may exist, so that every accepted query
    // runs at once even while others wait on a slow resolver.
    for (int i = 0; i < kMaxInFlight; ++i) jobThreads_.push_back(std::make_unique<JobThread>());
    for (auto& thread : jobThreads_) idle_.push_back(thread.get());
    auto self = shared_from_this();
    for (auto& thread : jobThreads_)
        std::thread([self, worker = thread.get()] { self->runJobs(*worker); }).detach();
    idleHelpers_ = kReceiveThreads - 1;
    for (int i = 1; i < kReceiveThreads; ++i) std::thread([self] { self->helpLoop(); }).detach();
    std::thread([self] { self->receiveLoop(); }).detach();
    if (!busy && log_) log_(listeningLine(boundPort()));
    return busy;
}

std::uint16_t CorvaneDNSResponder::boundPort() const { return boundPort_; }

std::uint64_t CorvaneDNSResponder::receivedDatagrams() const { return received_; }

void CorvaneDNSResponder::closeSocketForTesting() {
    const auto socket = currentSocket();
    if (!socket) return;
    // The blocked receives return at the shutdown; the descriptor, now
    // naming no socket, fails the next one as a descriptor gone bad would.
    ::shutdown(socket->fd, SHUT_RDWR);
    const int notASocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (notASocket >= 0) {
        ::dup2(notASocket, socket->fd);
        ::close(notASocket);
    }
}

void CorvaneDNSResponder::noteFailure(int code) {
    const int previous = lastReceiveError_.exchange(code);
    if (previous != code && log_)
        log_("DNS responder: " + std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ").");
}

std::shared_ptr<CorvaneDNSResponder::Socket> CorvaneDNSResponder::currentSocket() const {
    const std::shared_lock guard(lock_);
    return socket_;
}

void CorvaneDNSResponder::retire(const std::shared_ptr<Socket>& socket) {
    const std::unique_lock guard(lock_);
    if (socket_ != socket) return;  // already replaced
    socket->retired = true;
    socket_.reset();
    // The other threads blocked reading it return now and find it retired;
    // the descriptor closes once the last of them lets go of it.
    ::shutdown(socket->fd, SHUT_RDWR);
}

std::shared_ptr<CorvaneDNSResponder::Socket> CorvaneDNSResponder::socketFor(std::chrono::seconds& pause) {
    if (auto socket = currentSocket()) return socket;
    // Only the reading thread binds again, after a pause that runs only
    // while there is no socket.
    std::this_thread::sleep_for(pause);
    try {
        auto reopened = std::make_shared<Socket>(openSocket(port_));
        {
            const std::unique_lock guard(lock_);
            socket_ = reopened;
        }
        if (log_)
            log_(announced_ ? "DNS responder: socket reopened on 127.0.0.1:" + std::to_string(port_) + "."
                            : listeningLine(boundPort()));
        announced_ = true;
        pause = kFirstRebindPause;
        return reopened;
    } catch (const platform::Error& error) {
        noteFailure(error.domain() == platform::kPOSIXErrorDomain ? static_cast<int>(error.code()) : EIO);
        pause = std::min(pause * 2, kLongestRebindPause);
        return nullptr;
    }
}

void CorvaneDNSResponder::wakeHelper() {
    int idle = idleHelpers_.load();
    do {
        if (idle == 0) return;  // all of them are reading already
    } while (!idleHelpers_.compare_exchange_weak(idle, idle - 1));
    helperWake_.release();
}

bool CorvaneDNSResponder::readBatch(const std::shared_ptr<Socket>& socket, Worker& worker, bool wait) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        worker.pieces[i] = {worker.buffers.data() + i * kReceiveBufferSize, kReceiveBufferSize};
        worker.messages[i] = {};
        worker.messages[i].msg_hdr.msg_name = &worker.senders[i];
        worker.messages[i].msg_hdr.msg_namelen = 128;
        worker.messages[i].msg_hdr.msg_iov = &worker.pieces[i];
        worker.messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Waits for the first datagram only (when it waits at all), then takes
    // what is there.
    const int count =
        ::recvmmsg(socket->fd, worker.messages.data(), kReceiveBatch, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (count < 0) {
        const int code = errno;
        if (code == EINTR) return true;
        if (code == EAGAIN || code == EWOULDBLOCK) return wait;
        if (socket->retired.load()) return false;  // shut down by another thread's retire
        noteFailure(code);
        if (code == EBADF || code == EINVAL || code == ENOTSOCK) {
            retire(socket);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return wait;
    }
    // A full batch means the queue holds more than this thread keeps up
    // with: another thread joins in while it lasts. Short of that one thread
    // answers alone, waking only when the queue was empty.
    if (count == static_cast<int>(kReceiveBatch)) wakeHelper();
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const std::size_t received = worker.messages[index].msg_len;
        if (received == 0) continue;
        accept(std::span(worker.buffers.data() + index * kReceiveBufferSize, received), index, socket, worker);
    }
    worker.sendReplies(*socket);
    return count > 0 || wait;
}

void CorvaneDNSResponder::receiveLoop() {
    ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    // Datagrams waiting together are read, answered and their replies sent
    // together, one call each way for the lot: under load a receive thread
    // spends its time on queries rather than on system calls.
    auto worker = std::make_unique<Worker>();
    std::chrono::seconds pause = kFirstRebindPause;
    for (;;) {
        const std::shared_ptr<Socket> socket = socketFor(pause);
        if (!socket) continue;
        while (!socket->retired.load(std::memory_order_relaxed) && readBatch(socket, *worker, true)) {
        }
    }
}

void CorvaneDNSResponder::helpLoop() {
    ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    auto worker = std::make_unique<Worker>();
    for (;;) {
        helperWake_.acquire();
        // Reads without waiting until the queue is empty, then sleeps until
        // a queue builds up again: with one client at a time the reading
        // thread alone answers, warm, and no helper wakes.
        if (const auto socket = currentSocket())
            while (!socket->retired.load(std::memory_order_relaxed) && readBatch(socket, *worker, false)) {
            }
        ++idleHelpers_;
    }
}

void CorvaneDNSResponder::accept(std::span<const std::uint8_t> datagram, std::size_t index,
                                 const std::shared_ptr<Socket>& socket, Worker& worker) {
    ++received_;
    if (resolveAtOnce_) {
        Handled handled = Handled::needsResolver;
        try {
            handled = handleQueryWith(
                datagram,
                [&](const std::string& label, std::optional<DNSAddresses>& addresses) {
                    return resolveAtOnce_(label, addresses);
                },
                worker.scratch, worker.replies[worker.replyCount]);
        } catch (const std::exception&) {
            // Left to a job, whose resolver reports its own failure.
        }
        if (handled == Handled::replied) worker.addReply(index);
        if (handled != Handled::needsResolver) return;
    }
    // Admitted only below the bound, however many receive threads ask at once.
    int inFlight = inFlight_.load();
    do {
        if (inFlight >= kMaxInFlight) return;  // a flood: dropped unanswered
    } while (!inFlight_.compare_exchange_weak(inFlight, inFlight + 1));
    Job job;
    job.datagram.assign(datagram.begin(), datagram.end());
    job.sender = worker.senders[index];
    job.senderLength = worker.messages[index].msg_hdr.msg_namelen;
    job.socket = socket;
    JobThread* thread = nullptr;
    {
        const std::lock_guard guard(idleLock_);
        if (!idle_.empty()) {
            thread = idle_.back();
            idle_.pop_back();
        }
    }
    if (!thread) {  // never while the bound holds; dropped like a flood
        --inFlight_;
        return;
    }
    thread->job = std::move(job);
    thread->handedOver.release();
}

void CorvaneDNSResponder::runJobs(JobThread& thread) {
    for (;;) {
        thread.handedOver.acquire();
        Job job = std::move(thread.job);
        std::optional<std::vector<std::uint8_t>> reply;
        try {
            reply = handleQuery(job.datagram, resolve_);
        } catch (const std::exception&) {
            // A resolver that fails answers nothing for this query.
        }
        // The job's work is done: it leaves the bound before its reply goes
        // out, so that a client's next query, sent the moment the reply
        // arrives, always finds room (a closed-loop client never sees its
        // query dropped for a job that has only its send left). The thread
        // goes back on the stack first, so a receive thread finds it.
        {
            const std::lock_guard guard(idleLock_);
            idle_.push_back(&thread);
        }
        --inFlight_;
        if (reply) sendReply(*reply, *job.socket, job.sender, job.senderLength);
    }
}

}  // namespace corvane::dns

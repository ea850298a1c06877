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

std::string lowercased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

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

std::optional<DNSQuestion> parseQuery(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    if (datagram[4] != 0 || datagram[5] != 1) return std::nullopt;
    std::size_t position = kHeaderSize;
    std::string name;
    bool first = true;
    while (position < datagram.size()) {
        const std::size_t length = datagram[position];
        if (length == 0) {
            ++position;
            break;
        }
        // Compression pointers and extended label types carry the high bits.
        if (length > kMaxLabel) return std::nullopt;
        if (position + 1 + length > datagram.size()) return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(datagram.data() + position + 1);
        if (!first) name += '.';
        name += repairedUTF8(std::string_view(bytes, length));
        first = false;
        position += 1 + length;
    }
    if (position + 4 > datagram.size()) return std::nullopt;
    DNSQuestion question;
    question.name = std::move(name);
    question.type = static_cast<std::uint16_t>(datagram[position] << 8 | datagram[position + 1]);
    question.qclass = static_cast<std::uint16_t>(datagram[position + 2] << 8 | datagram[position + 3]);
    question.end = position + 4;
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

std::vector<std::uint8_t> encodeReply(std::span<const std::uint8_t> query, std::size_t questionEnd, DNSRcode rcode,
                                      const std::vector<DNSAnswer>& answers) {
    const std::size_t count = std::min<std::size_t>(answers.size(), 0xFFFF);
    std::vector<std::uint8_t> reply;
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
    return reply;
}

DNSQueryDecision decideQuery(const DNSQuestion& question) {
    if (question.qclass != kClassIN) return {DNSRcode::refused, {}};
    const std::string name = lowercased(question.name);
    for (const std::string_view suffix : {std::string_view(".tarn"), std::string_view(".corvane")}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view rest = std::string_view(name).substr(0, name.size() - suffix.size());
        // The label right of the zone: the last non-empty piece; deeper
        // labels don't matter.
        std::size_t end = rest.size();
        while (end > 0 && rest[end - 1] == '.') --end;
        if (end == 0) return {DNSRcode::nxDomain, {}};
        std::size_t begin = rest.rfind('.', end - 1);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        return {std::nullopt, std::string(rest.substr(begin, end - begin))};
    }
    return {DNSRcode::refused, {}};
}

namespace {

// Both ways of handling a query: `resolve(label, addresses)` answers whether
// it could resolve the label here; when it couldn't, nothing is answered
// and false returned.
template <class Resolve>
bool handleQueryWith(std::span<const std::uint8_t> datagram, const Resolve& resolve,
                     std::optional<std::vector<std::uint8_t>>& reply) {
    reply.reset();
    const auto question = parseQuery(datagram);
    if (!question) return true;
    if (datagram[2] & 0x80) return true;  // a response, not a query
    const DNSQueryDecision decision = decideQuery(*question);
    if (decision.answerAtOnce) {
        reply = encodeReply(datagram, question->end, *decision.answerAtOnce, {});
        return true;
    }
    std::optional<DNSAddresses> addresses;
    if (!resolve(decision.label, addresses)) return false;
    if (!addresses) reply = encodeReply(datagram, question->end, DNSRcode::nxDomain, {});
    else reply = encodeReply(datagram, question->end, DNSRcode::noError, buildAnswers(*addresses, question->type));
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> handleQuery(std::span<const std::uint8_t> datagram,
                                                     const DNSResolve& resolve) {
    std::optional<std::vector<std::uint8_t>> reply;
    handleQueryWith(
        datagram,
        [&](const std::string& label, std::optional<DNSAddresses>& addresses) {
            if (resolve) addresses = resolve(label);
            return true;
        },
        reply);
    return reply;
}

bool handleQueryAtOnce(std::span<const std::uint8_t> datagram, const DNSResolveAtOnce& resolve,
                       std::optional<std::vector<std::uint8_t>>& reply) {
    return handleQueryWith(
        datagram,
        [&](const std::string& label, std::optional<DNSAddresses>& addresses) {
            return resolve && resolve(label, addresses);
        },
        reply);
}

// ----- The responder -------------------------------------------------------------

std::shared_ptr<CorvaneDNSResponder> CorvaneDNSResponder::make(std::uint16_t port, DNSResolve resolve, Log log,
                                                               DNSResolveAtOnce resolveAtOnce) {
    return std::shared_ptr<CorvaneDNSResponder>(
        new CorvaneDNSResponder(port, std::move(resolve), std::move(log), std::move(resolveAtOnce)));
}

CorvaneDNSResponder::CorvaneDNSResponder(std::uint16_t port, DNSResolve resolve, Log log,
                                         DNSResolveAtOnce resolveAtOnce)
    : port_(port), resolve_(std::move(resolve)), log_(std::move(log)), resolveAtOnce_(std::move(resolveAtOnce)) {}

void CorvaneDNSResponder::ReplyBatch::add(std::vector<std::uint8_t> reply, const sockaddr_storage& to,
                                          socklen_t length) {
    if (count == replies.size()) {
        replies.emplace_back();
        addresses.emplace_back();
        lengths.emplace_back();
    }
    replies[count] = std::move(reply);
    addresses[count] = to;
    lengths[count] = length;
    ++count;
}

void CorvaneDNSResponder::sendReplies(ReplyBatch& batch, int fd) {
    if (batch.count == 0) return;
    std::vector<iovec>& pieces = batch.pieces;
    std::vector<mmsghdr>& messages = batch.messages;
    pieces.resize(batch.count);
    messages.resize(batch.count);
    for (std::size_t i = 0; i < batch.count; ++i) {
        pieces[i] = {batch.replies[i].data(), batch.replies[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &batch.addresses[i];
        messages[i].msg_hdr.msg_namelen = batch.lengths[i];
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const std::shared_lock guard(lock_);
    // Replies whose socket was closed or replaced meanwhile are lost.
    if (fd_ != fd) return;
    std::size_t sent = 0;
    while (sent < batch.count) {
        const int n = ::sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(batch.count - sent), 0);
        if (n < 0 && errno == EINTR) continue;
        // A reply the socket refuses is lost, as a single send's would be.
        sent += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
}

void CorvaneDNSResponder::sendReply(const std::vector<std::uint8_t>& reply, int fd, const sockaddr_storage& to,
                                    socklen_t length) {
    const std::shared_lock guard(lock_);
    // A reply whose socket was closed or replaced meanwhile is lost.
    if (fd_ == fd) (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

CorvaneDNSResponder::~CorvaneDNSResponder() {
    // Only a responder that never started ends; a started one lives with
    // its receive thread for the process's life.
    if (fd_ >= 0) ::close(fd_);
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
    int fd = -1;
    std::optional<platform::Error> busy;
    try {
        fd = openSocket(port_);
    } catch (const platform::Error& error) {
        if (!error.is(std::errc::address_in_use)) throw;
        // The caller reports this one; the receive thread's retries don't again.
        busy = error;
        lastReceiveError_ = EADDRINUSE;
    }
    announced_ = !busy;
    {
        const std::unique_lock guard(lock_);
        fd_ = fd;
    }
    // As many job threads as jobs may exist, so that every accepted query
    // runs at once even while others wait on a slow resolver.
    for (int i = 0; i < kMaxInFlight; ++i) jobThreads_.push_back(std::make_unique<JobThread>());
    for (auto& thread : jobThreads_) idle_.push_back(thread.get());
    auto self = shared_from_this();
    for (auto& thread : jobThreads_)
        std::thread([self, worker = thread.get()] { self->runJobs(*worker); }).detach();
    std::thread([self] { self->receiveLoop(); }).detach();
    if (!busy && log_) log_(listeningLine(boundPort()));
    return busy;
}

std::uint16_t CorvaneDNSResponder::boundPort() const { return boundPort_; }

std::uint64_t CorvaneDNSResponder::receivedDatagrams() const { return received_; }

void CorvaneDNSResponder::closeSocketForTesting() {
    const std::unique_lock guard(lock_);
    if (fd_ < 0) return;
    // The blocked receive returns at the shutdown; the descriptor, now
    // naming no socket, fails the next one as a descriptor gone bad would.
    ::shutdown(fd_, SHUT_RDWR);
    const int notASocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (notASocket >= 0) {
        ::dup2(notASocket, fd_);
        ::close(notASocket);
    }
}

void CorvaneDNSResponder::noteFailure(int code) {
    const int previous = lastReceiveError_.exchange(code);
    if (previous != code && log_)
        log_("DNS responder: " + std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ").");
}

void CorvaneDNSResponder::receiveLoop() {
    ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    // Datagrams waiting together are read, answered and their replies sent
    // together, one call each way for the lot: under load the receive
    // thread spends its time on queries rather than on system calls.
    std::vector<std::uint8_t> buffers(kReceiveBatch * kReceiveBufferSize, 0);
    std::array<sockaddr_storage, kReceiveBatch> senders{};
    std::array<iovec, kReceiveBatch> pieces{};
    std::array<mmsghdr, kReceiveBatch> messages{};
    ReplyBatch replies;
    // The pause before the next bind: it runs only while there is no socket.
    std::chrono::seconds pause = kFirstRebindPause;
    for (;;) {
        int fd = -1;
        {
            const std::shared_lock guard(lock_);
            fd = fd_;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(pause);
            try {
                const int reopened = openSocket(port_);
                {
                    const std::unique_lock guard(lock_);
                    fd_ = reopened;
                }
                if (log_)
                    log_(announced_ ? "DNS responder: socket reopened on 127.0.0.1:" + std::to_string(port_) + "."
                                    : listeningLine(boundPort()));
                announced_ = true;
                pause = kFirstRebindPause;
            } catch (const platform::Error& error) {
                noteFailure(error.domain() == platform::kPOSIXErrorDomain ? static_cast<int>(error.code()) : EIO);
                pause = std::min(pause * 2, kLongestRebindPause);
            }
            continue;
        }
        for (std::size_t i = 0; i < kReceiveBatch; ++i) {
            pieces[i] = {buffers.data() + i * kReceiveBufferSize, kReceiveBufferSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = 128;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits for the first datagram only, then takes what is there.
        const int count = ::recvmmsg(fd, messages.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
        if (count < 0) {
            const int code = errno;
            if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
            noteFailure(code);
            if (code == EBADF || code == EINVAL || code == ENOTSOCK) {
                const std::unique_lock guard(lock_);
                if (fd_ == fd) {
                    ::close(fd);
                    fd_ = -1;
                }
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        replies.clear();
        for (int i = 0; i < count; ++i) {
            const std::size_t received = messages[static_cast<std::size_t>(i)].msg_len;
            if (received == 0) continue;
            accept(std::span(buffers.data() + static_cast<std::size_t>(i) * kReceiveBufferSize, received),
                   senders[static_cast<std::size_t>(i)], messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen,
                   fd, replies);
        }
        sendReplies(replies, fd);
    }
}

void CorvaneDNSResponder::accept(std::span<const std::uint8_t> datagram, const sockaddr_storage& sender,
                                 socklen_t senderLength, int fd, ReplyBatch& replies) {
    ++received_;
    if (resolveAtOnce_) {
        std::optional<std::vector<std::uint8_t>> reply;
        bool answered = false;
        try {
            answered = handleQueryAtOnce(datagram, resolveAtOnce_, reply);
        } catch (const std::exception&) {
            // Left to a job, whose resolver reports its own failure.
        }
        if (answered) {
            if (reply) replies.add(std::move(*reply), sender, senderLength);
            return;
        }
    }
    // Only this thread adds, so the test and the increment can't race
    // past the bound; jobs only take away.
    if (inFlight_.load() >= kMaxInFlight) return;  // a flood: dropped unanswered
    ++inFlight_;
    Job job;
    job.datagram.assign(datagram.begin(), datagram.end());
    job.sender = sender;
    job.senderLength = senderLength;
    job.fd = fd;
    JobThread* worker = nullptr;
    {
        const std::lock_guard guard(idleLock_);
        if (!idle_.empty()) {
            worker = idle_.back();
            idle_.pop_back();
        }
    }
    if (!worker) {  // never while the bound holds; dropped like a flood
        --inFlight_;
        return;
    }
    worker->job = std::move(job);
    worker->handedOver.release();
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
        // goes back on the stack first, so the loop finds it.
        {
            const std::lock_guard guard(idleLock_);
            idle_.push_back(&thread);
        }
        --inFlight_;
        if (reply) sendReply(*reply, job.fd, job.sender, job.senderLength);
    }
}

}  // namespace corvane::dns

/*
 * Exercises the DNS responder at three depths. The dig tests start a separate harness process and
 * match dig's printed text; the wire tests send hand-built datagrams to the same harness, or call
 * the pure functions, and compare bytes; the responder tests run a responder in this process with
 * resolvers they control. Replies to concurrent queries may come in another order than the
 * queries, so tests collect them by id. In-process tests call start before they read boundPort,
 * and some wait on receivedDatagrams or on the held resolver before the next step, because sending
 * a datagram says nothing about when it is read.
 */
#include "service/networking/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/networking/testing/held_udp_port.h"

namespace corvane::dns {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// C linkage makes this the C library's variable although it is declared inside a namespace;
// posix_spawn gets it so that the harness inherits the environment.
extern "C" char** environ;

// A query as a stub resolver sends it: one question, RD set unless flags
// say otherwise.
Bytes makeQuery(std::uint16_t id, const std::string& name, std::uint16_t type = 1, std::uint16_t qclass = 1,
                std::uint8_t flags = 0x01) {
    // The 12-byte header: id, two flag bytes, then four 16-bit counts. Byte 5 is the low half of
    // QDCOUNT, and tests patch bytes by these offsets, so the layout has to stay.
    Bytes query{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Writes each label as a length byte and its text. "devbox.tarn" becomes 6 devbox 4 tarn 0,
    // and with the header and four bytes of type and class the query is 12 + 13 + 4 = 29 bytes. An
    // empty name skips the loop and leaves just the root's zero byte.
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        // The last label has no dot after it; taking the end of the name instead puts start past
        // the end below, which ends the loop.
        if (dot == std::string::npos) dot = name.size();
        query.push_back(static_cast<std::uint8_t>(dot - start));
        query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    query.push_back(0);
    query.insert(query.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                               static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)});
    return query;
}

// The shift binds tighter than the OR, so this is the high byte, then the low one. These three
// helpers index without checking, so a reply must hold at least 2, 4 and 8 bytes respectively.
std::uint16_t idOf(const Bytes& reply) { return static_cast<std::uint16_t>(reply[0] << 8 | reply[1]); }
// The low four bits of the second flag byte; the high four hold RA and other bits that would spoil
// the number.
int rcodeOf(const Bytes& reply) { return reply[3] & 0x0F; }
int answerCountOf(const Bytes& reply) { return reply[6] << 8 | reply[7]; }

// A UDP client of the responder on loopback. Receives give up after 10 s
// only so that a broken responder can't hang the suite.
class Client {
public:
    explicit Client(std::uint16_t port) : port_(port) {
        // The socket is neither bound nor connected: the first sendto gives it a port of its own,
        // and the responder's replies come back to that port.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() { ::close(fd_); }
    void send(const Bytes& datagram) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A fatal assertion may be used here because the method returns void; in a method with a
        // result, such as ask, it would not compile.
        ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address),
                  static_cast<ssize_t>(datagram.size()));
    }
    std::optional<Bytes> receive() const {
        // Larger than the longest reply a test here reads through it, 1627 bytes; a longer
        // datagram would be cut to 2048 without an error.
        Bytes buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // A timeout shows up as -1 like any other error, so "no reply within 10 s" and a failed
        // receive both give none.
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    // Returns whichever reply arrives next, without matching its id. A test that has other replies
    // outstanding must read those first, or check the id itself.
    Bytes ask(const Bytes& query) const {
        send(query);
        auto reply = receive();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(Bytes{});
    }

    int descriptor() const { return fd_; }

private:
    std::uint16_t port_;
    int fd_ = -1;
};

// The built dns-harness over a table, ended by its pid.
class Harness {
public:
    explicit Harness(const std::string& table) {
        const fs::path file = dir_.path() / "table.json";
        // The temporary stream is flushed and closed at the end of this statement, so the table is
        // complete on disk before the child starts.
        std::ofstream(file) << table;
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe, over which it reports its port; the read
        // end is of no use to it and is closed in the child.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        const std::string program = CORVANE_DNS_HARNESS;
        std::vector<std::string> arguments{program, "--port", "0", "--table", file.string()};
        // posix_spawn wants writable char pointers ended by a null one. They point into the
        // strings of `arguments`, which must therefore not be changed or resized from here until
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        // Reads up to the first newline, which also waits until the harness has printed its port.
        // The parent's copy of the write end had to be closed first: otherwise a child that exits
        // early would never give end of file, and this loop would hang.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The harness was started with port 0, so the number it prints is the one to talk to. With
        // no output the port becomes 0 instead of std::stoi throwing on an empty string.
        port_ = static_cast<std::uint16_t>(std::stoi(line.empty() ? "0" : line));
    }
    // SIGKILL needs no cooperation from the child, and waitpid collects it so that no zombie is
    // left. The temporary directory is a member, so it goes only after this body, when the child
    // that was given its table is gone.
    ~Harness() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    corvane::testing::TempDir dir_;
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

// "bad" stands between two good addresses so that a test can see it skipped without ending the
// list or changing its order. devbox has no IPv6 addresses, which gives the case of a known VM
// with nothing of the type asked for.
constexpr const char* kTable =
    R"({"devbox": {"ipv4": ["10.0.0.5", "bad", "10.0.0.6"]},
        "dual": {"ipv4": ["10.0.0.7"], "ipv6": ["fd00::7"]}})";

class DigTest : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running. The harness is a member of the fixture and
    // so is already up by then, one process for each test.
    void SetUp() override {
        if (!fs::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (dnsutils) isn't installed";
    }
    std::string dig(std::vector<std::string> arguments) {
        // One try, so that a missing reply isn't hidden by a retry, and no TCP, which the
        // responder doesn't speak. The options go in front of the test's own arguments.
        arguments.insert(arguments.begin(), {"@127.0.0.1", "-p", std::to_string(harness_.port()), "+tries=1", "+notcp"});
        return platform::runProcess("/usr/bin/dig", arguments).standardOutput;
    }
    Harness harness_{kTable};
};

// Three texts are listed for devbox and two answers expected. The 5 between the tabs is the TTL,
// and the flags must show aa but no ra, since the responder is authoritative and doesn't recurse.
TEST_F(DigTest, AnswersARecordsInListOrderWithTTLFiveAndSkipsBadTexts) {
    const std::string out = dig({"devbox.tarn", "A"});
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr aa rd;"), std::string::npos) << out;
    EXPECT_EQ(out.find(" ra"), std::string::npos) << out;
    const auto first = out.find("devbox.tarn.\t\t5\tIN\tA\t10.0.0.5");
    const auto second = out.find("devbox.tarn.\t\t5\tIN\tA\t10.0.0.6");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("ANSWER: 2,"), std::string::npos) << out;
}

// NXDOMAIN would be wrong here: it denies the name for every type, so a client that asked for AAAA
// first could conclude that the VM has no A record either.
TEST_F(DigTest, KnownVMWithoutSuchAddressesIsNoErrorWithNoAnswers) {
    for (const char* type : {"AAAA", "ANY", "MX"}) {
        const std::string out = dig({"devbox.corvane", type});
        EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << type << out;
        EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << type << out;
    }
    const std::string out = dig({"dual.tarn", "AAAA"});
    EXPECT_NE(out.find("IN\tAAAA\tfd00::7"), std::string::npos) << out;
}

TEST_F(DigTest, UnknownLabelIsNXDomainAndNamesOutsideTheZonesAreRefused) {
    const std::string unknown = dig({"nobody.tarn", "A"});
    EXPECT_NE(unknown.find("status: NXDOMAIN"), std::string::npos) << unknown;
    EXPECT_NE(unknown.find(";nobody.tarn.\t"), std::string::npos) << unknown;
    // The first list spells out its type because a bare braced list has none to deduce; the others
    // are then converted to it. The cases are a zone without a label, a name in another zone, the
    // root, and a good name in a class other than IN.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"tarn", "A"}, {"corvane", "A"}, {"devbox.example", "A"}, {".", "A"},
          {"devbox.tarn", "A", "-c", "CH"}}) {
        const std::string out = dig(arguments);
        EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << arguments[0] << out;
    }
}

// dig pads the name with tabs to column 24. "a.b.devbox.tarn." has 16 characters and needs one
// tab, while "DEVBOX.Corvane." has 15 and needs two, hence the different patterns.
TEST_F(DigTest, DeeperLabelsAskForTheLabelLeftOfTheZoneAndCapitalsAreEchoed) {
    const std::string deep = dig({"a.b.devbox.tarn", "A"});
    EXPECT_NE(deep.find("a.b.devbox.tarn.\t5\tIN\tA\t10.0.0.5"), std::string::npos) << deep;
    const std::string upper = dig({"DEVBOX.Corvane", "A"});
    EXPECT_NE(upper.find("status: NOERROR"), std::string::npos) << upper;
    EXPECT_NE(upper.find(";DEVBOX.Corvane.\t"), std::string::npos) << upper;
    EXPECT_NE(upper.find("DEVBOX.Corvane.\t\t5\tIN\tA\t10.0.0.6"), std::string::npos) << upper;
}

TEST(DNSWire, ReplyHeaderCopiesRDOnlyAndAnswersPointAtTheQuestion) {
    Harness harness(kTable);
    Client client(harness.port());
    const Bytes withRD = makeQuery(0x1234, "devbox.tarn");
    const Bytes reply = client.ask(withRD);
    // The question is 29 bytes and each A record 16, so 61 bytes are expected. The check is fatal
    // because the iterators below run into the first record and would pass the end of a shorter
    // reply.
    ASSERT_GE(reply.size(), withRD.size() + 2 * 16);
    EXPECT_EQ(idOf(reply), 0x1234);
    // 0x85 is QR 0x80, AA 0x04 and RD 0x01, the last copied from the query. Without RD in the
    // query the same byte is 0x84.
    EXPECT_EQ(reply[2], 0x85);
    EXPECT_EQ(reply[3], 0x00);
    // The four counts: one question, two answers, no authority and no additional records.
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), (Bytes{0, 1, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + static_cast<std::ptrdiff_t>(withRD.size())),
              Bytes(withRD.begin() + 12, withRD.end()));
    const Bytes firstAnswer(reply.begin() + static_cast<std::ptrdiff_t>(withRD.size()),
                            reply.begin() + static_cast<std::ptrdiff_t>(withRD.size()) + 16);
    // C0 0C is a compression pointer to offset 12, the question's name. Then come type 1, class 1,
    // a TTL of 5 in four bytes, the length 4 and the address 10.0.0.5.
    EXPECT_EQ(firstAnswer, (Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 0, 0, 5}));

    const Bytes noRD = client.ask(makeQuery(7, "nobody.tarn", 1, 1, 0x00));
    EXPECT_EQ(noRD[2], 0x84);
    EXPECT_EQ(rcodeOf(noRD), 3);
    // Opcode 2 is answered as a standard query.
    const Bytes status = client.ask(makeQuery(8, "devbox.tarn", 1, 1, 0x10 | 0x01));
    // The opcode sits in bits 3 to 6 of this byte, so 0x10 is opcode 2. The reply has 0x85 rather
    // than 0x95: the opcode isn't echoed.
    EXPECT_EQ(status[2], 0x85);
    EXPECT_EQ(answerCountOf(status), 2);
}

TEST(DNSWire, AnEDNSRecordOfTheQueryIsNotCopied) {
    Harness harness(kTable);
    Client client(harness.port());
    Bytes query = makeQuery(9, "devbox.tarn");
    const std::size_t questionEnd = query.size();
    query[11] = 1;  // ARCOUNT 1: an OPT record
    // An OPT record of 11 bytes: root name, type 41, UDP size 0x1000 (4096), four zero bytes in
    // the TTL's place and a data length of 0.
    query.insert(query.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    const Bytes reply = client.ask(query);
    EXPECT_EQ(reply[10], 0);
    EXPECT_EQ(reply[11], 0);
    // The reply is cut at the end of the question, not at the end of the query: 29 + 32 = 61
    // bytes, without the 11 of the OPT record.
    EXPECT_EQ(reply.size(), questionEnd + 2 * 16);
}

TEST(DNSWire, MalformedDatagramsAndResponsesGetNoReply) {
    Harness harness(kTable);
    Client client(harness.port());
    Bytes qdTwo = makeQuery(2, "devbox.tarn");
    qdTwo[5] = 2;
    Bytes pointer = makeQuery(3, "devbox.tarn");
    // Byte 12 is the first label's length; its two top bits set mean a compression pointer, which
    // a query's name may not hold here.
    pointer[12] = 0xC0;
    Bytes pastEnd = makeQuery(4, "devbox.tarn");
    // The first label claims six bytes from offset 13 on, but just two of them are left.
    pastEnd.resize(15);
    // 0x80 is the QR bit, which marks the datagram as a response. Answering responses could set
    // two servers replying to each other without end.
    Bytes response = makeQuery(5, "devbox.tarn", 1, 1, 0x81);
    const Bytes eleven(11, 0);
    for (const Bytes& bad : {eleven, qdTwo, pointer, pastEnd, response}) {
        // The resolver knows every label, so a datagram that got as far as being resolved would
        // produce a reply; none therefore shows that it was dropped before that.
        EXPECT_FALSE(handleQuery(bad, [](const std::string&) { return DNSAddresses{}; }).has_value());
        client.send(bad);
    }
    // The replies come in order of the queries' handling: the first one to
    // arrive after the bad datagrams is the good query's.
    const Bytes good = client.ask(makeQuery(6, "devbox.tarn"));
    EXPECT_EQ(idOf(good), 6);
}

TEST(DNSWire, ParsedQuestionNamesRootAndRepairsBadUTF8) {
    Bytes root = makeQuery(1, "");
    const auto rootQuestion = parseQuery(root);
    ASSERT_TRUE(rootQuestion);
    EXPECT_EQ(rootQuestion->name, "");
    // 12 bytes of header, one zero byte for the root and four of type and class make 17, the
    // offset just past the question.
    EXPECT_EQ(rootQuestion->end, 17u);
    Bytes odd = makeQuery(1, "x.tarn");
    // Byte 12 is the length 1, so byte 13 is the "x". 0xFF never occurs in valid UTF-8, and the
    // name gets U+FFFD (EF BF BD) in its place.
    odd[13] = 0xFF;
    const auto oddQuestion = parseQuery(odd);
    ASSERT_TRUE(oddQuestion);
    EXPECT_EQ(oddQuestion->name, "\xEF\xBF\xBD.tarn");
    // A name without its terminating zero still needs QTYPE and QCLASS.
    Bytes unterminated{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a'};
    EXPECT_FALSE(parseQuery(unterminated));
}

// The responder in this process with a resolver that holds every query for
// "slow" until released.
class HeldResolver {
public:
    std::optional<DNSAddresses> resolve(const std::string& label) {
        if (label != "slow") return DNSAddresses{{"10.9.9.9"}, {}};
        // The wait below gives the mutex up while it sleeps, so all sixteen jobs can be held in
        // here at the same time.
        std::unique_lock guard(lock_);
        // Counts arrivals and is never lowered, so waitForWaiting(16) means that sixteen queries
        // have come in since the start, whether or not they are still held.
        ++waiting_;
        changed_.notify_all();
        // Once released_ is set it stays set: a later "slow" query passes without waiting. The
        // predicate also covers a release that comes before the wait begins.
        changed_.wait(guard, [&] { return released_; });
        return DNSAddresses{{"10.9.9.8"}, {}};
    }
    void waitForWaiting(int count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return waiting_ >= count; });
    }
    void release() {
        const std::lock_guard guard(lock_);
        released_ = true;
        // One condition variable serves both the held queries and the test waiting for them, so
        // every change has to notify all of its waiters.
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

// The replies to the 16 queries that waited, and none to the 17th.
void expectSixteenRepliesWithout17(const Client& client) {
    // Jobs released together finish in any order, so the ids are collected in a set. Sixteen
    // distinct ids without 17 also rule out a reply sent twice.
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 16; ++i) {
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        ids.insert(idOf(*reply));
    }
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_FALSE(ids.contains(17));
}

TEST(DNSResponder, SeventeenthQueryIsDroppedWhileSixteenWait) {
    auto held = std::make_shared<HeldResolver>();
    auto responder = CorvaneDNSResponder::make(
        0, [held](const std::string& label) { return held->resolve(label); }, nullptr);
    responder->start();
    Client client(responder->boundPort());
    for (std::uint16_t id = 1; id <= 16; ++id) client.send(makeQuery(id, "slow.tarn"));
    // All sixteen places must be taken before the 17th query goes out; otherwise it could be
    // admitted, and "fast" would be answered at once.
    held->waitForWaiting(16);
    client.send(makeQuery(17, "fast.tarn"));
    while (responder->receivedDatagrams() < 17) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Comes only after the 17th datagram has been counted as read. Released earlier, the jobs
    // would free places, and the late query could be served instead of dropped.
    held->release();
    expectSixteenRepliesWithout17(client);
    // Once jobs end, later queries are served.
    EXPECT_EQ(idOf(client.ask(makeQuery(18, "fast.tarn"))), 18);
}

// A query the resolver answers at once is answered on the receive thread
// even while 16 others wait on the slow resolver, and no job is made of it;
// one it can't answer at once still becomes a job, and is dropped as the
// 17th.
TEST(DNSResponder, QueriesAnsweredAtOnceDontWaitForTheSixteenJobs) {
    auto held = std::make_shared<HeldResolver>();
    // Atomic because the at-once resolver runs on the responder's receive threads while the test
    // reads the count on its own.
    std::atomic<int> atOnce{0};
    auto responder = CorvaneDNSResponder::make(
        0, [held](const std::string& label) { return held->resolve(label); }, nullptr,
        [&atOnce](const std::string& label, std::optional<DNSAddresses>& answer) {
            if (label == "slow") return false;
            ++atOnce;
            if (label == "nobody") answer.reset();
            else answer = DNSAddresses{{"10.1.2.3"}, {}};
            return true;
        });
    responder->start();
    Client client(responder->boundPort());
    for (std::uint16_t id = 1; id <= 16; ++id) client.send(makeQuery(id, "slow.tarn"));
    held->waitForWaiting(16);
    const Bytes fast = client.ask(makeQuery(100, "fast.tarn"));
    EXPECT_EQ(idOf(fast), 100);
    EXPECT_EQ(rcodeOf(fast), 0);
    EXPECT_EQ(answerCountOf(fast), 1);
    const Bytes nobody = client.ask(makeQuery(101, "nobody.corvane"));
    EXPECT_EQ(idOf(nobody), 101);
    EXPECT_EQ(rcodeOf(nobody), 3);
    EXPECT_EQ(idOf(client.ask(makeQuery(102, "x.tarn.example"))), 102);  // REFUSED, never resolved
    // Counts "fast" and "nobody". The held "slow" queries return before the increment, and
    // "x.tarn.example" is refused without asking a resolver.
    EXPECT_EQ(atOnce.load(), 2);
    // The count awaited next is 20: sixteen held queries, the three with ids 100 to 102, and this
    // one.
    client.send(makeQuery(17, "slow.tarn"));
    while (responder->receivedDatagrams() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held->release();
    expectSixteenRepliesWithout17(client);
}

// Sixteen clients, each sending its next query the moment its answer
// arrives, all through jobs: none of their queries is ever dropped, since a
// job leaves the bound before its reply goes out.
TEST(DNSResponder, SixteenClosedLoopClientsLoseNoQuery) {
    auto responder = CorvaneDNSResponder::make(
        0, [](const std::string&) { return std::optional(DNSAddresses{{"10.0.0.1"}, {}}); }, nullptr);
    responder->start();
    // As many clients as there are places, each with one query outstanding. One client more could
    // find the bound reached and lose a query rightly.
    constexpr int kClients = CorvaneDNSResponder::kMaxInFlight;
    constexpr int kQueriesEach = 300;
    std::atomic<int> answered{0}, lost{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Client client(responder->boundPort());
            for (int i = 0; i < kQueriesEach; ++i) {
                // Unique over the whole run, since a client sends fewer than 1000 queries, and
                // within 16 bits: the highest is 15 * 1000 + 299 = 15299. A reply meant for
                // another query therefore counts as lost.
                const auto id = static_cast<std::uint16_t>(c * 1000 + i);
                client.send(makeQuery(id, "vm.tarn"));
                const auto reply = client.receive();
                if (reply && idOf(*reply) == id) ++answered;
                else ++lost;
            }
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kQueriesEach);
}

// How a responder under test resolves: on the receive thread, or in a job.
enum class ResolvedBy { receiveThread, job };

// A responder that resolves with `addresses` either way.
std::shared_ptr<CorvaneDNSResponder> responderResolving(
    ResolvedBy by, std::function<std::optional<DNSAddresses>(const std::string&)> addresses) {
    // Without an at-once resolver every query that needs resolving becomes a job.
    if (by == ResolvedBy::job) return CorvaneDNSResponder::make(0, std::move(addresses), nullptr);
    // The blocking resolver here knows no name, so a query that wrongly reached it would come back
    // as NXDOMAIN and fail a test that expects addresses.
    return CorvaneDNSResponder::make(
        0, [](const std::string&) { return std::optional<DNSAddresses>(); }, nullptr,
        [addresses](const std::string& label, std::optional<DNSAddresses>& answer) {
            answer = addresses(label);
            return true;
        });
}

// Datagrams that arrive together are read together; the malformed ones and
// the response among them get no reply, and every query around them is
// answered, by whichever path resolves it.
TEST(DNSResponder, MalformedDatagramsInABatchAreDroppedAndTheOthersAnswered) {
    for (const ResolvedBy by : {ResolvedBy::receiveThread, ResolvedBy::job}) {
        SCOPED_TRACE(by == ResolvedBy::job ? "job" : "receive thread");
        auto responder =
            responderResolving(by, [](const std::string&) { return std::optional(DNSAddresses{{"10.0.0.1"}, {}}); });
        responder->start();
        Client client(responder->boundPort());
        Bytes qdTwo = makeQuery(2, "devbox.tarn");
        qdTwo[5] = 2;
        Bytes pointer = makeQuery(4, "devbox.tarn");
        pointer[12] = 0xC0;
        Bytes pastEnd = makeQuery(6, "devbox.tarn");
        pastEnd.resize(15);
        const Bytes eleven(11, 0);
        // Ten datagrams of which five get a reply: ids 1, 3, 5, 7 and 10. Good and bad ones
        // alternate at first, so that a dropped datagram which shifted its neighbours' replies
        // would show.
        const std::vector<Bytes> burst{makeQuery(1, "devbox.tarn"),     qdTwo,
                                       makeQuery(3, "devbox.tarn"),     pointer,
                                       makeQuery(5, "x.example"),       pastEnd,
                                       makeQuery(7, "devbox.tarn", 28), eleven,
                                       makeQuery(9, "devbox.tarn", 1, 1, 0x81),
                                       makeQuery(10, "devbox.corvane")};
        for (const Bytes& datagram : burst) client.send(datagram);
        std::map<std::uint16_t, Bytes> replies;
        for (int i = 0; i < 5; ++i) {
            const auto reply = client.receive();
            ASSERT_TRUE(reply);
            replies[idOf(*reply)] = *reply;
        }
        // Five receives giving five distinct ids; a duplicate reply would leave the map smaller.
        // It also keeps the lookups below from quietly inserting empty replies.
        ASSERT_EQ(replies.size(), 5u);
        EXPECT_EQ(answerCountOf(replies[1]), 1);
        EXPECT_EQ(answerCountOf(replies[3]), 1);
        EXPECT_EQ(rcodeOf(replies[5]), 5);  // outside the zones: REFUSED
        EXPECT_EQ(rcodeOf(replies[7]), 0);  // AAAA of a VM with none: no answers
        EXPECT_EQ(answerCountOf(replies[7]), 0);
        EXPECT_EQ(answerCountOf(replies[10]), 1);
        // Nothing more comes for the dropped ones: the next reply is the next query's.
        while (responder->receivedDatagrams() < burst.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(idOf(client.ask(makeQuery(11, "devbox.tarn"))), 11);
    }
}

// A burst of three full batches sent at once (the reading thread may find
// a full batch waiting and a helper join it): every query is answered once.
TEST(DNSResponder, ABurstOfSeveralFullBatchesIsAnsweredWhole) {
    auto responder = responderResolving(ResolvedBy::receiveThread,
                                        [](const std::string&) { return std::optional(DNSAddresses{{"10.0.0.1"}, {}}); });
    responder->start();
    Client client(responder->boundPort());
    // 3 * 32 = 96 queries, sent without waiting for any reply, so that they can pile up in the
    // socket's queue.
    constexpr std::uint16_t kBurst = 3 * CorvaneDNSResponder::kReceiveBatch;
    for (std::uint16_t id = 1; id <= kBurst; ++id) client.send(makeQuery(id, "devbox.tarn"));
    std::set<std::uint16_t> ids;
    for (int i = 0; i < kBurst; ++i) {
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << "after " << i << " replies";
        EXPECT_EQ(answerCountOf(*reply), 1);
        ids.insert(idOf(*reply));
    }
    // 96 replies with 96 distinct ids, so no query was answered twice in place of another, even if
    // two threads read the queue.
    EXPECT_EQ(ids.size(), std::size_t{kBurst});
    EXPECT_EQ(responder->receivedDatagrams(), std::uint64_t{kBurst});
}

// A reply longer than the receive buffer and than the client's own goes out
// whole, beside the short one read with it: a client offering less gets its
// first bytes, cut, as UDP cuts any datagram.
TEST(DNSResponder, AReplyLargerThanTheClientsBufferIsSentWhole) {
    DNSAddresses many;
    for (int i = 0; i < 100; ++i) many.ipv4.push_back("10.0.1." + std::to_string(i));
    for (const ResolvedBy by : {ResolvedBy::receiveThread, ResolvedBy::job}) {
        SCOPED_TRACE(by == ResolvedBy::job ? "job" : "receive thread");
        auto responder = responderResolving(by, [many](const std::string& label) {
            return label == "many" ? many : DNSAddresses{{"10.0.0.1"}, {}};
        });
        responder->start();
        const Bytes query = makeQuery(1, "many.tarn");
        // "many.tarn" makes a query of 27 bytes, and 100 records of 16 bytes bring the reply to
        // 1627, above the receive buffer's 1500. The assertion below keeps the test meaningful if
        // that size is raised.
        const std::size_t whole = query.size() + 100 * 16;
        ASSERT_GT(whole, CorvaneDNSResponder::kReceiveBufferSize);

        Client client(responder->boundPort());
        client.send(query);
        client.send(makeQuery(2, "one.tarn"));
        std::map<std::uint16_t, Bytes> replies;
        for (int i = 0; i < 2; ++i) {
            const auto reply = client.receive();
            ASSERT_TRUE(reply);
            replies[idOf(*reply)] = *reply;
        }
        // Fatal, because the checks below take iterators 4 bytes from the end and 512 from the
        // start.
        ASSERT_EQ(replies[1].size(), whole);
        EXPECT_EQ(answerCountOf(replies[1]), 100);
        const Bytes last(replies[1].end() - 4, replies[1].end());
        EXPECT_EQ(last, (Bytes{10, 0, 1, 99}));
        EXPECT_EQ(answerCountOf(replies[2]), 1);

        // A client reading into 512 bytes.
        Client small(responder->boundPort());
        small.send(query);
        std::uint8_t buffer[512];
        iovec piece{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        // recvmsg rather than recv, because only its msg_flags tell that the datagram was cut; the
        // return value is just the 512 bytes that fitted.
        const ssize_t n = ::recvmsg(small.descriptor(), &message, 0);
        ASSERT_EQ(n, 512);
        EXPECT_NE(message.msg_flags & MSG_TRUNC, 0);
        // Both clients sent the same query, id included, so the first client's whole reply can
        // serve as the reference for the cut one.
        EXPECT_EQ(Bytes(buffer, buffer + 512), Bytes(replies[1].begin(), replies[1].begin() + 512));
    }
}

// The lines a responder logs, as they come.
struct LoggedLines {
    // Held by shared pointers, like the lock and the condition variable, because the responder's
    // threads write here through the log callback, which also keeps the structure itself alive.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> logged = std::make_shared<std::condition_variable>();
};

// A responder on `port` that names 10.0.0.1 for every label, logging into `log`.
std::shared_ptr<CorvaneDNSResponder> respondingToEveryName(std::uint16_t port, std::shared_ptr<LoggedLines> log) {
    return CorvaneDNSResponder::make(
        port, [](const std::string&) { return DNSAddresses{{"10.0.0.1"}, {}}; },
        [log](std::string_view line) {
            const std::lock_guard guard(*log->lock);
            // The line is a string_view that is sure to be valid only during the call, so it is
            // copied into a string.
            log->lines->emplace_back(line);
            log->logged->notify_all();
        });
}

TEST(DNSResponder, SocketGoneBadIsLoggedOnceAndReopened) {
    // A free port, so that the reopen binds the same one.
    const std::uint16_t port = [] {
        // The probe lives only inside this lambda, as the port has to be free again when the
        // responder binds it.
        networking::testing::HeldUDPPort probe;
        return probe.port();
    }();
    auto log = std::make_shared<LoggedLines>();
    auto responder = respondingToEveryName(port, log);
    auto& lines = log->lines;
    auto& linesLock = log->lock;
    auto& logged = log->logged;
    responder->start();
    responder->closeSocketForTesting();
    const std::string reopened = "DNS responder: socket reopened on 127.0.0.1:" + std::to_string(port) + ".";
    {
        std::unique_lock guard(*linesLock);
        logged->wait(guard, [&] { return std::find(lines->begin(), lines->end(), reopened) != lines->end(); });
        // The listening line, the socket error and the reopening, in that order. The mutex is
        // still held after the wait, so no line can be added during these checks.
        ASSERT_EQ(lines->size(), 3u);
        EXPECT_EQ((*lines)[0], "DNS for *.tarn and *.corvane listening on 127.0.0.1:" + std::to_string(port) + ".");
        EXPECT_EQ((*lines)[1], "DNS responder: " + std::string(std::strerror(ENOTSOCK)) + " (errno " +
                                   std::to_string(ENOTSOCK) + ").");
    }
    Client client(port);
    EXPECT_EQ(rcodeOf(client.ask(makeQuery(1, "devbox.tarn"))), 0);

    // The same failure again is not logged again; the reopen is, each time.
    responder->closeSocketForTesting();
    {
        std::unique_lock guard(*linesLock);
        // Were the error logged a second time, it would be the fourth line, and the comparison of
        // the last line with the reopening would fail.
        logged->wait(guard, [&] { return lines->size() >= 4; });
        EXPECT_EQ(lines->size(), 4u);
        EXPECT_EQ(lines->back(), reopened);
    }
    EXPECT_EQ(rcodeOf(client.ask(makeQuery(2, "devbox.tarn"))), 0);
}

// A port another program holds (an old service's child, say) is no reason
// to give up DNS for the whole run: the responder binds once it is free.
TEST(DNSResponder, APortInUseIsReportedByStartAndBoundOnceItIsFree) {
    networking::testing::HeldUDPPort holder;
    const std::uint16_t port = holder.port();
    auto log = std::make_shared<LoggedLines>();
    auto responder = respondingToEveryName(port, log);
    auto& lines = log->lines;
    auto& linesLock = log->lock;
    auto& logged = log->logged;
    // A busy port is returned rather than thrown, and the receive threads run all the same,
    // retrying the bind.
    const std::optional<platform::Error> busy = responder->start();
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->is(std::errc::address_in_use)) << busy->logDescription();
    EXPECT_EQ(responder->boundPort(), 0);
    // A few failed binds later (the first pauses are 1 s and 2 s) the port is freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    {
        const std::lock_guard guard(*linesLock);
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty vector.
        EXPECT_TRUE(lines->empty()) << "the retries log nothing while the port stays busy: " << lines->front();
    }
    // The retries come about 1 s and 3 s after start. Freed at 2.5 s, the port is taken by the
    // second one, well within the 30 s allowed below.
    holder.release();
    const std::string listening = "DNS for *.tarn and *.corvane listening on 127.0.0.1:" + std::to_string(port) + ".";
    {
        std::unique_lock guard(*linesLock);
        ASSERT_TRUE(logged->wait_for(guard, std::chrono::seconds(30), [&] { return !lines->empty(); }));
        // Exactly one line, and it is the listening one: a first bind that comes late is not
        // logged as a reopening.
        EXPECT_EQ(*lines, std::vector<std::string>{listening});
    }
    EXPECT_EQ(responder->boundPort(), port);
    Client client(port);
    EXPECT_EQ(rcodeOf(client.ask(makeQuery(1, "devbox.tarn"))), 0);
}

TEST(DNSResponder, ItsSocketIsClosedOnExec) {
    // No query is sent, so neither the resolver nor the log is needed. Port 0 lets the system
    // choose a free port.
    auto responder = CorvaneDNSResponder::make(0, nullptr, nullptr);
    ASSERT_FALSE(responder->start());
    // The one UDP socket of this process bound to the responder's port.
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        int type = 0;
        socklen_t typeLength = sizeof type;
        // Passes over descriptors that aren't sockets, among them the one the directory iterator
        // itself has open, then other address families, other socket types and other ports. A TCP
        // socket may have the same port number, hence the check of the type.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            ntohs(bound.sin_port) != responder->boundPort())
            continue;
        found = true;
        // Without the flag a program this process starts would inherit the socket and could keep
        // the port bound after the responder is gone.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    // Without this the test would pass when the loop matched no descriptor at all.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::dns

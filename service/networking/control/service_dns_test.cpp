#include "service/networking/control/service_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/files.h"
#include "service/core/runner_registry.h"
#include "service/core/service_log_paths.h"
#include "service/library/library_test_fixture.h"
#include "service/networking/testing/held_udp_port.h"

// Allocations made on the responder's receive threads (the threads it
// names) while `countingAllocations` is set: the test program's own
// operator new counts them.
namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<int> receiveThreadAllocations{0};

void noteAllocation() {
    if (!countingAllocations.load(std::memory_order_relaxed)) return;
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return;
    // The responder's thread name, as the system keeps it (15 characters).
    if (std::strcmp(name, "com.halvorn.cor") == 0) ++receiveThreadAllocations;
}
}  // namespace

// Every form but the aligned ones, which keep the runtime's own pair: what
// one form allocates, any of them frees.
void* operator new(std::size_t size) {
    noteAllocation();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The rcode and the A records' addresses of one answer; rcode -1: none.
struct Answer {
    int rcode = -1;
    std::vector<std::string> addresses;
};

// An A query for "<label>.tarn".
std::vector<std::uint8_t> queryA(const std::string& label) {
    std::vector<std::uint8_t> q{0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(label.size())};
    q.insert(q.end(), label.begin(), label.end());
    q.insert(q.end(), {4, 't', 'a', 'r', 'n', 0, 0, 1, 0, 1});
    return q;
}

// A UDP socket connected to the responder on loopback `port`, its reads
// given up after 10 s; -1 when it can't be made.
int socketTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Answer askA(std::uint16_t port, const std::string& label) {
    const std::vector<std::uint8_t> q = queryA(label);
    const int fd = socketTo(port);
    if (fd < 0) return {};
    ::send(fd, q.data(), q.size(), 0);
    std::uint8_t reply[1500];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    Answer answer;
    if (n < 12) return answer;
    answer.rcode = reply[3] & 0x0F;
    const int count = reply[6] << 8 | reply[7];
    std::size_t at = q.size();
    for (int i = 0; i < count && at + 16 <= static_cast<std::size_t>(n); ++i, at += 16) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, reply + at + 12, text, sizeof text);
        answer.addresses.emplace_back(text);
    }
    return answer;
}

class ServiceDNSTest : public library_testing::LibraryTest {
protected:
    ServiceDNSTest() {
        VMConfig devBox = library_testing::configNamed("Dev Box");
        devID_ = vmIDOf(devBox);
        putVM(devBox);
        putVM(library_testing::configNamed("quiet"));
    }
    // Guest NICs as a running VM's agent reports them; "quiet" isn't running.
    DNSLookupSeams lookup() {
        DNSLookupSeams seams;
        seams.guestNICs = [this](const std::string& vmID) -> std::vector<GuestNICAddresses> {
            if (vmID != devID_) throw std::runtime_error("not running");
            return {{{"192.168.64.5", "10.7.0.1", "192.168.64.6"}, {"fd00::5"}}};
        };
        seams.hostAddresses = [] {
            return std::make_shared<const std::vector<NetworkFirewall::HostAddress>>(
                std::vector<NetworkFirewall::HostAddress>{{"bridge100", {192, 168, 64, 1}, 24}});
        };
        // The real test: addresses on the Mac's shared network are reached.
        seams.isHostInterfaceAddress = [](const std::string& address, bool bridged,
                                          const std::optional<std::string>& name,
                                          const std::vector<NetworkFirewall::HostAddress>& host) {
            return NetworkFirewall::isHostInterfaceAddress(address, bridged, name, host);
        };
        return seams;
    }
    LibraryScan scan() {
        return [this]() -> std::optional<std::vector<LibraryItem>> {
            std::vector<LibraryItem> items;
            for (const auto& vm : context_.scanLibrary().items) items.push_back(vm.libraryItem());
            return items;
        };
    }
    std::string devID_;
};

TEST_F(ServiceDNSTest, NamesTheLibrarysVMsWithTheAddressesTheMacReachesUntilItIsGone) {
    auto dns = std::make_shared<ServiceDNS>(scan(), lookup(), 0);
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    ASSERT_TRUE(responder);
    const std::uint16_t port = responder->boundPort();
    const Answer devBox = askA(port, "dev-box");
    EXPECT_EQ(devBox.rcode, 0);
    EXPECT_EQ(devBox.addresses, (std::vector<std::string>{"192.168.64.5", "192.168.64.6"}));
    std::string prefix = devID_.substr(0, 8);
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(askA(port, prefix).addresses, devBox.addresses);
    // A VM that can't report its addresses has a name but none.
    const Answer quiet = askA(port, "quiet");
    EXPECT_EQ(quiet.rcode, 0);
    EXPECT_TRUE(quiet.addresses.empty());
    EXPECT_EQ(askA(port, "nobody").rcode, 3);
    EXPECT_EQ(askA(port, prefix.substr(0, 7)).rcode, 3);

    // The responder outlives the owner; its names go with the owner.
    dns.reset();
    EXPECT_EQ(askA(port, "dev-box").rcode, 3);
}

TEST_F(ServiceDNSTest, APortInUseIsLoggedOnceAndAnsweredOnItAsSoonAsItIsFree) {
    networking::testing::HeldUDPPort holder;
    const std::uint16_t port = holder.port();
    auto dns = std::make_shared<ServiceDNS>(scan(), lookup(), port);
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    ASSERT_TRUE(responder);
    const std::string unavailable = "[Service] DNS for *.tarn and *.corvane unavailable: " +
                                    std::string(std::strerror(EADDRINUSE)) + ". Corvane keeps trying and answers as " +
                                    "soon as 127.0.0.1:" + std::to_string(port) +
                                    " is free; quit the program that holds it.\n";
    const auto log = [] { return platform::tryReadFile(serviceLogURL()).value_or(""); };
    EXPECT_NE(log().find(unavailable), std::string::npos) << log();
    holder.release();
    const std::string listening =
        "[Service] DNS for *.tarn and *.corvane listening on 127.0.0.1:" + std::to_string(port) + ".\n";
    for (int i = 0; i < 3000 && log().find(listening) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(log().find(listening), std::string::npos) << log();
    EXPECT_EQ(askA(port, "dev-box").rcode, 0);
    // Said once, however many binds failed.
    const std::string text = log();
    EXPECT_EQ(text.find(unavailable), text.rfind(unavailable));
    EXPECT_EQ(text.find("DNS responder:"), std::string::npos) << text;
}

// As the service runs it: VMs without a runner have names but no
// addresses, answered without asking their guests; a runner's record sends
// the query to the guest information, which finds the runner gone.
TEST_F(ServiceDNSTest, TheServicesOwnLookupNamesStoppedVMsWithoutAddresses) {
    auto dns = ServiceDNS::standard(scan(), 0);
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    ASSERT_TRUE(responder);
    const std::uint16_t port = responder->boundPort();
    for (const char* label : {"dev-box", "quiet"}) {
        SCOPED_TRACE(label);
        const Answer answer = askA(port, label);
        EXPECT_EQ(answer.rcode, 0);
        EXPECT_TRUE(answer.addresses.empty());
    }
    EXPECT_EQ(askA(port, "nobody").rcode, 3);
    fs::create_directories(RunnerRegistry::runnersFolder());
    platform::writeFileAtomically(RunnerRegistry::recordPath(devID_), "{}");
    const Answer stale = askA(port, "dev-box");
    EXPECT_EQ(stale.rcode, 0);
    EXPECT_TRUE(stale.addresses.empty());
}

// Queries from several clients keep being answered while a VM is added: the
// old index answers them until the next one, built apart once the kept one
// is 5 s old, names the new VM too.
TEST_F(ServiceDNSTest, NamesAddedWhileQueriesRunAreAnsweredFromTheNextIndex) {
    auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);  // ms on the index's clock
    auto index = std::make_shared<DNSNameIndex>(
        scan(), [elapsed] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(elapsed->load())); });
    DNSLookupSeams seams = lookup();
    seams.index = [index] { return index->current(); };
    seams.indexWithoutScan = [index] { return index->currentWithoutScan(); };
    seams.mayHaveAddresses = [](const std::string&) { return false; };  // no runners: answered at once
    auto dns = std::make_shared<ServiceDNS>(scan(), seams, 0);
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    ASSERT_TRUE(responder);
    const std::uint16_t port = responder->boundPort();
    ASSERT_EQ(askA(port, "dev-box").rcode, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            while (!stop) {
                if (askA(port, "dev-box").rcode == 0 && askA(port, "nobody").rcode == 3) ++answered;
                else ++wrong;
            }
        });
    putVM(library_testing::configNamed("New Box"));
    EXPECT_EQ(askA(port, "new-box").rcode, 3);  // the kept index is still fresh
    *elapsed += DNSNameIndex::kLifetime.count() + 1;
    int rcode = -1;
    for (int i = 0; i < 1000 && rcode != 0; ++i) {
        rcode = askA(port, "new-box").rcode;
        if (rcode != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rcode, 0);
    while (answered + wrong < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(askA(port, "dev-box").rcode, 0);
}

// A warm query for a running VM with addresses is answered on the receive
// thread from the addresses its last lookup found, written into the
// thread's reused buffers: no allocation on the way. The test's own sends
// and reads use fixed buffers, and only the responder's threads count.
TEST_F(ServiceDNSTest, AWarmQueryForAVMWithAddressesAllocatesNothing) {
    auto index = std::make_shared<DNSNameIndex>(
        scan(), [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1)); });
    DNSLookupSeams seams = lookup();
    seams.index = [index] { return index->current(); };
    seams.indexWithoutScan = [index] { return index->currentWithoutScan(); };
    const std::string devID = devID_;
    seams.mayHaveAddresses = [devID](const std::string& vmID) { return vmID == devID; };
    auto dns = std::make_shared<ServiceDNS>(scan(), seams, 0);
    dns->startDNSResponder();
    const auto responder = dns->dnsResponder();
    ASSERT_TRUE(responder);
    const std::uint16_t port = responder->boundPort();

    const std::vector<std::uint8_t> query = queryA("dev-box");
    const int fd = socketTo(port);
    ASSERT_GE(fd, 0);
    // The rcode and the answer count of one round trip, or -1.
    std::uint8_t reply[1500];
    const auto ask = [&](int& count) {
        if (::send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return -1;
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        if (n < 12) return -1;
        count = reply[6] << 8 | reply[7];
        return reply[3] & 0x0F;
    };

    // The addresses are kept for a second after the lookup that found them:
    // a round that took longer on a busy machine tells nothing and is tried
    // again.
    bool told = false;
    for (int attempt = 0; attempt < 5 && !told; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        int count = 0;
        // Cold: the guest information is asked, on a job.
        ASSERT_EQ(ask(count), 0);
        ASSERT_EQ(count, 2) << "the two addresses the Mac reaches";
        // The receive thread's first answer for it makes its buffers.
        ASSERT_EQ(ask(count), 0);
        receiveThreadAllocations = 0;
        countingAllocations = true;
        int wrong = 0;
        for (int i = 0; i < 50; ++i)
            if (ask(count) != 0 || count != 2) ++wrong;
        countingAllocations = false;
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(500)) continue;
        told = true;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(receiveThreadAllocations.load(), 0);
    }
    ::close(fd);
    ASSERT_TRUE(told) << "no round within the addresses' lifetime on this machine";

    // Stopped (no runner): answered at once with no address.
    seams.mayHaveAddresses = [](const std::string&) { return false; };
    auto stopped = std::make_shared<ServiceDNS>(scan(), seams, 0);
    stopped->startDNSResponder();
    ASSERT_TRUE(stopped->dnsResponder());
    const Answer answer = askA(stopped->dnsResponder()->boundPort(), "dev-box");
    EXPECT_EQ(answer.rcode, 0);
    EXPECT_TRUE(answer.addresses.empty());
}

}  // namespace
}  // namespace corvane::service

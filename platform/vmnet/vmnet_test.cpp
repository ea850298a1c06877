#include "platform/vmnet/vmnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/path_monitor.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/xpc_object.h"

namespace corvane::vmnet {
namespace {

in_addr address(const char* text)
{
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value;
}

std::string text(in_addr value)
{
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &value, out, sizeof out);
    return out;
}

class VmnetTest : public ::testing::Test {
protected:
    void SetUp() override { testing::reset(); }
    void TearDown() override { testing::reset(); }

    std::shared_ptr<Network> create(Mode mode, const char* subnet = nullptr, Status* status = nullptr)
    {
        Status ignored;
        auto configuration = networkConfigurationCreate(mode, &ignored);
        if (subnet) {
            EXPECT_EQ(configuration->setIPv4Subnet(address(subnet), address("255.255.255.0")), kSuccess);
        }
        return networkCreate(*configuration, status ? status : &ignored);
    }

    corvane::testing::TempHome home_;
};

TEST_F(VmnetTest, AutomaticSubnetsCountUpFrom64AndAReservedSubnetIsRefused)
{
    auto first = create(Mode::shared);
    auto second = create(Mode::shared);
    ASSERT_TRUE(first && second);
    in_addr subnet, mask;
    networkGetIPv4Subnet(*first, &subnet, &mask);
    EXPECT_EQ(text(subnet), "192.168.64.0");
    EXPECT_EQ(text(mask), "255.255.255.0");
    networkGetIPv4Subnet(*second, &subnet, &mask);
    EXPECT_EQ(text(subnet), "192.168.65.0");

    Status status = 0;
    auto hostOnly = create(Mode::hostOnly, "192.168.240.0", &status);
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(create(Mode::hostOnly, "192.168.240.0", &status), nullptr);
    EXPECT_EQ(status, kFailure);
    EXPECT_EQ(create(Mode::hostOnly, "192.168.64.0", &status), nullptr);
    EXPECT_EQ(status, kFailure);

    // Releasing frees the subnet.
    hostOnly.reset();
    EXPECT_NE(create(Mode::hostOnly, "192.168.240.0", &status), nullptr);
}

TEST_F(VmnetTest, InjectedStatusesAnswerOneCallEachThenTheRulesApply)
{
    testing::setStatuses("network_create", {kSharingServiceBusy, 1012, kSuccess});
    Status status = 0;
    EXPECT_EQ(create(Mode::shared, nullptr, &status), nullptr);
    EXPECT_EQ(status, kSharingServiceBusy);
    EXPECT_EQ(create(Mode::shared, nullptr, &status), nullptr);
    EXPECT_EQ(status, 1012u);
    EXPECT_NE(create(Mode::shared, nullptr, &status), nullptr);
    EXPECT_NE(create(Mode::shared, nullptr, &status), nullptr);
    EXPECT_EQ(status, kSuccess);

    testing::setStatuses("network_configuration_set_mtu", {kInvalidArgument});
    auto configuration = networkConfigurationCreate(Mode::shared, &status);
    EXPECT_EQ(configuration->setMTU(1500), kInvalidArgument);
    EXPECT_EQ(configuration->setMTU(1500), kSuccess);
    EXPECT_EQ(configuration->mtu(), 1500u);
}

TEST_F(VmnetTest, StatusesFromTheProfileFileAreReadAtTheFirstCall)
{
    std::filesystem::create_directories(home_.systemRoot() / "var/db/corvane-vz");
    platform::writeFileAtomically(home_.systemRoot() / "var/db/corvane-vz/vmnet.json",
                                  R"({"network_create": [1005], "serialization": "data", "unknownSubnet": true})");
    testing::reset();
    Status status = 0;
    EXPECT_EQ(create(Mode::shared, nullptr, &status), nullptr);
    EXPECT_EQ(status, kInvalidAccess);
    auto network = create(Mode::shared, nullptr, &status);
    ASSERT_TRUE(network);
    auto serialization = networkCopySerialization(*network, &status);
    ASSERT_TRUE(serialization);
    EXPECT_EQ(serialization->type(), XPCObject::Type::data);
    in_addr subnet, mask;
    networkGetIPv4Subnet(*network, &subnet, &mask);
    EXPECT_EQ(subnet.s_addr, 0u);
    EXPECT_EQ(mask.s_addr, 0u);
}

TEST_F(VmnetTest, EverySerializationFormJoinsTheSameRecord)
{
    struct Case {
        const char* form;
        XPCObject::Type type;
        EncodedSerialization::Outcome outcome;
    };
    const Case cases[] = {
        {"dictionary", XPCObject::Type::dictionary, EncodedSerialization::Outcome::encoded},
        {"data", XPCObject::Type::data, EncodedSerialization::Outcome::encoded},
        {"unsupported", XPCObject::Type::dictionary, EncodedSerialization::Outcome::unsupportedValues},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        testing::setSerializationForm(c.form);
        auto network = create(Mode::shared);
        Status status = 0;
        auto serialization = networkCopySerialization(*network, &status);
        ASSERT_TRUE(serialization);
        EXPECT_EQ(serialization->type(), c.type);
        auto encoded = encodeNetworkSerialization(*serialization);
        EXPECT_EQ(encoded.outcome, c.outcome);
        if (encoded.outcome == EncodedSerialization::Outcome::encoded) {
            auto joined = networkCreateWithSerialization(decodeNetworkSerialization(encoded.bytes), &status);
            ASSERT_TRUE(joined);
            EXPECT_EQ(status, kSuccess);
            EXPECT_EQ(joined->id(), network->id());
        }
        auto joined = networkCreateWithSerialization(*serialization, &status);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->generation(), network->generation());
    }
}

TEST_F(VmnetTest, AGoneRecordCannotBeJoinedAndGarbageIsRefused)
{
    auto network = create(Mode::shared);
    Status status = 0;
    auto serialization = *networkCopySerialization(*network, &status);
    network.reset();
    EXPECT_EQ(networkCreateWithSerialization(serialization, &status), nullptr);
    EXPECT_EQ(status, kFailure);
    EXPECT_EQ(networkCreateWithSerialization(XPCObject::data("junk"), &status), nullptr);
    EXPECT_EQ(status, kInvalidArgument);
    EXPECT_EQ(networkCreateWithSerialization(XPCObject::other(), &status), nullptr);
}

// A network made by another process is joined while it holds it; once that
// process has died the record is an orphaned reservation: its subnet stays
// taken, it can still be joined, and releasing the join frees it.
TEST_F(VmnetTest, AnotherProcesssNetworkIsJoinedThenOrphanedThenFreed)
{
    const auto exchange = home_.systemRoot() / "serialization.bin";
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    corvane::testing::ChildProcess child([&] {
        Status status = 0;
        auto configuration = networkConfigurationCreate(Mode::hostOnly, &status);
        configuration->setIPv4Subnet(address("192.168.200.0"), address("255.255.255.0"));
        auto network = networkCreate(*configuration, &status);
        if (!network) throw std::runtime_error("create failed");
        auto encoded = encodeNetworkSerialization(*networkCopySerialization(*network, &status));
        platform::writeFileAtomically(exchange, encoded.bytes);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
        // Dies holding the network: no release.
        _exit(0);
    });
    child.start();
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    Status status = 0;
    auto serialization = decodeNetworkSerialization(platform::readFile(exchange));
    auto joined = networkCreateWithSerialization(serialization, &status);
    ASSERT_TRUE(joined);
    auto records = registryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].orphaned);
    EXPECT_EQ(records[0].holderPIDs.size(), 2u);
    joined.reset();  // the creator still holds it
    ASSERT_EQ(registryRecords().size(), 1u);

    (void)!write(done[1], &byte, 1);
    EXPECT_EQ(child.wait(), 0);
    records = registryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].orphaned);
    EXPECT_EQ(create(Mode::hostOnly, "192.168.200.0", &status), nullptr);
    EXPECT_EQ(status, kFailure);

    auto rejoined = networkCreateWithSerialization(serialization, &status);
    ASSERT_TRUE(rejoined);
    rejoined.reset();
    EXPECT_TRUE(registryRecords().empty());
    EXPECT_NE(create(Mode::hostOnly, "192.168.200.0", &status), nullptr);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Records whose holders all died: those a saved serialization of a live
// publisher names stay joinable; the rest, which nothing can join again,
// are freed, and their subnets with them. Held records stay.
TEST_F(VmnetTest, OrphanedRecordsNoOneCanRejoinAreFreed)
{
    const auto exchange = home_.systemRoot() / "serialization";
    corvane::testing::ChildProcess child([&] {
        std::vector<std::shared_ptr<Network>> held;
        int index = 0;
        for (const char* subnet : {"192.168.210.0", "192.168.211.0", "192.168.212.0"}) {
            Status status = 0;
            auto configuration = networkConfigurationCreate(Mode::hostOnly, &status);
            configuration->setIPv4Subnet(address(subnet), address("255.255.255.0"));
            auto network = networkCreate(*configuration, &status);
            if (!network) throw std::runtime_error("create failed");
            platform::writeFileAtomically(exchange.string() + std::to_string(index++),
                                          encodeNetworkSerialization(*networkCopySerialization(*network, &status)).bytes);
            held.push_back(std::move(network));
        }
        _exit(0);  // dies holding them: no release
    });
    child.start();
    ASSERT_EQ(child.wait(), 0);
    std::vector<std::string> serializations;
    for (int index = 0; index < 3; ++index) serializations.push_back(platform::readFile(exchange.string() + std::to_string(index)));
    ASSERT_EQ(serializations.size(), 3u);
    auto live = create(Mode::hostOnly, "192.168.213.0");
    ASSERT_TRUE(live);
    ASSERT_EQ(registryRecords().size(), 4u);

    // The first is saved by a live publisher (this process), the second by
    // one that died and, under an older generation, by a live one (no join
    // takes it), the third by no one.
    std::string second;
    for (const auto& record : registryRecords())
        if (text(record.subnet) == "192.168.211.0") second = record.id;
    ASSERT_FALSE(second.empty());
    const std::string olderGeneration =
        encodeNetworkSerialization(XPCObject::data("corvane-vmnet-1 " + second + " 3C1D7E2A-9B4F-4E8D-A6C5-0F1E2D3C4B5A")).bytes;
    const int dead = 0x7ffffff0;  // beyond any pid the kernel gives
    const auto freed = releaseUnjoinableNetworks(
        {{serializations[0], ::getpid()}, {serializations[1], dead}, {olderGeneration, ::getpid()}, {"garbage", ::getpid()}});
    EXPECT_EQ(freed.size(), 2u);
    std::set<std::string> left;
    for (const auto& record : registryRecords()) left.insert(text(record.subnet));
    EXPECT_EQ(left, (std::set<std::string>{"192.168.210.0", "192.168.213.0"}));

    // The subnets of the freed records are free again; the kept one is still joinable.
    Status status = 0;
    EXPECT_NE(create(Mode::hostOnly, "192.168.211.0", &status), nullptr);
    EXPECT_NE(create(Mode::hostOnly, "192.168.212.0", &status), nullptr);
    EXPECT_EQ(create(Mode::hostOnly, "192.168.210.0", &status), nullptr);
    auto rejoined = networkCreateWithSerialization(decodeNetworkSerialization(serializations[0]), &status);
    EXPECT_TRUE(rejoined);
    // Nothing left to free: every record now has a live holder or a live publisher.
    EXPECT_TRUE(releaseUnjoinableNetworks({}).empty());
    EXPECT_TRUE(live->isAlive());
}

// A holder that ended but that its parent hasn't reaped yet (a zombie)
// holds nothing: its record reads as orphaned and is freed.
TEST_F(VmnetTest, AnEndedHolderNotYetReapedHoldsNothing)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Status status = 0;
        auto configuration = networkConfigurationCreate(Mode::shared, &status);
        auto network = configuration ? networkCreate(*configuration, &status) : nullptr;
        _exit(network ? 0 : 1);  // ends holding it: no release
    }
    // Its end, seen without reaping it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const auto records = registryRecords();
    EXPECT_EQ(info.si_status, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().orphaned);
    EXPECT_EQ(releaseUnjoinableNetworks({}), std::vector<std::string>{records.front().id});
    ::waitpid(child, nullptr, 0);
}

// Another local user holding every lock they can take in the registry (the
// old shared one, root's name made first, their own) must not stop root's or
// a third user's network from being made.
TEST_F(VmnetTest, AnotherUsersHeldLockDoesNotHoldUpANetworksStart)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const auto folder = registryFolder();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(home_.systemRoot().c_str(), 0755), 0);
    for (auto path = folder.parent_path(); path != home_.systemRoot(); path = path.parent_path())
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);

    // 65533's lock name is taken by 65534 too: 65533 locks in its own session folder.
    const auto session = home_.systemRoot() / "run" / "user" / "65533";
    std::filesystem::create_directories(session);
    ASSERT_EQ(::chmod((home_.systemRoot() / "run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home_.systemRoot() / "run" / "user").c_str(), 0755), 0);
    ASSERT_EQ(::chown(session.c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(session.c_str(), 0700), 0);

    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
        char held = 0;
        for (const char* name : {".registry.lock", ".registry-0.lock", ".registry-65533.lock", ".registry-65534.lock"}) {
            const int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT, 0666);
            if (fd >= 0 && ::fchmod(fd, 0666) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
        }
        (void)!write(ready[1], &held, 1);
        for (;;) ::pause();
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 4);

    // Root, here: bounded by a thread's wait; a stuck one is freed by ending
    // the holder.
    auto made = std::async(std::launch::async, [&] { return create(Mode::shared) != nullptr; });
    const bool finished = made.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "root's network start waited on another user's lock";

    // Another user (65533), bounded by an alarm in its own process.
    const pid_t other = ::fork();
    if (other == 0) {
        ::alarm(20);
        if (::setresgid(65533, 65533, 65533) != 0 || ::setresuid(65533, 65533, 65533) != 0) _exit(2);
        Status status = 0;
        auto configuration = networkConfigurationCreate(Mode::shared, &status);
        _exit(configuration && networkCreate(*configuration, &status) ? 0 : 1);
    }
    int otherStatus = 0;
    if (other > 0) ::waitpid(other, &otherStatus, 0);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(made.get());
    ASSERT_GT(other, 0);
    EXPECT_TRUE(WIFEXITED(otherStatus) && WEXITSTATUS(otherStatus) == 0)
        << "another user's network start: " << (WIFSIGNALED(otherStatus) ? "stuck on the lock" : "failed");

    // Each user's lock is their own and open to them alone.
    struct stat info{};
    ASSERT_EQ(::stat((folder / ".registry-0.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((session / "corvane-vmnet-registry.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65533u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VmnetTest, RemovingANetworkReachesItsWatchersWithinASecond)
{
    auto network = create(Mode::shared);
    bool disconnected = false;
    auto token = network->onDisconnect(dispatch::Queue::main(), [&] { disconnected = true; });
    const auto began = std::chrono::steady_clock::now();
    removeNetwork(network->id());
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return disconnected; }, std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_FALSE(network->isAlive());
}

// Each thread of this process but the caller's, with the voluntary context
// switches it has made so far.
std::map<std::string, long long> otherThreadsWakeUps()
{
    std::map<std::string, long long> wakeUps;
    const std::string self = std::to_string(::gettid());
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string tid = task.path().filename().string();
        if (tid == self) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakeUps[tid] = std::stoll(line.substr(24));
        }
    }
    return wakeUps;
}

TEST_F(VmnetTest, AnIdleProcessWatchingANetworkSleeps)
{
    auto network = create(Mode::shared);
    ASSERT_TRUE(network);
    bool disconnected = false;
    auto token = network->onDisconnect(dispatch::Queue::main(), [&] { disconnected = true; });
    // Whatever the set-up woke has settled: the other threads are looked at
    // before and after three seconds in which nothing happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = otherThreadsWakeUps();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto after = otherThreadsWakeUps();
    for (const auto& [tid, count] : after) {
        const auto was = before.find(tid);
        if (was == before.end()) continue;
        std::string name;
        std::ifstream(fmt::format("/proc/self/task/{}/comm", tid)) >> name;
        EXPECT_EQ(count, was->second) << "thread " << tid << " (" << name << ") woke while nothing changed";
    }
    EXPECT_FALSE(disconnected);
    EXPECT_TRUE(network->isAlive());
}

TEST_F(VmnetTest, ANetworkRemovedByAnotherProcessReachesItsWatchersAtOnce)
{
    auto network = create(Mode::hostOnly, "192.168.201.0");
    auto other = create(Mode::shared);
    ASSERT_TRUE(network && other);
    const std::string id = network->id();
    corvane::testing::ChildProcess child([id] { removeNetwork(id); });
    bool disconnected = false, otherDisconnected = false;
    auto token = network->onDisconnect(dispatch::Queue::main(), [&] { disconnected = true; });
    auto otherToken = other->onDisconnect(dispatch::Queue::main(), [&] { otherDisconnected = true; });
    const auto began = std::chrono::steady_clock::now();
    child.start();
    EXPECT_EQ(child.wait(), 0);
    // A last guard only: the handler runs as soon as the removal is seen.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return disconnected; }, std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_FALSE(network->isAlive());
    // The other network's watcher heard nothing of it.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(otherDisconnected);
    EXPECT_TRUE(other->isAlive());

    // A handler added once it went away is called at once.
    bool late = false;
    auto lateToken = network->onDisconnect(dispatch::Queue::main(), [&] { late = true; });
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return late; }, std::chrono::seconds(20)));
}

TEST_F(VmnetTest, DamagedRegistryFilesAreSkipped)
{
    auto network = create(Mode::shared);
    platform::writeFileAtomically(registryFolder() / "6D1D3F2A-0000-4000-8000-000000000000.json", "{not json");
    platform::writeFileAtomically(registryFolder() / "7D1D3F2A-0000-4000-8000-000000000000.json", R"({"id": 3})");
    EXPECT_EQ(registryRecords().size(), 1u);
    EXPECT_NE(create(Mode::shared), nullptr);
}

TEST_F(VmnetTest, TheFabricsPlanIsTheRecordsConfigurationWhoeverJoins)
{
    Status status = 0;
    auto configuration = networkConfigurationCreate(Mode::hostOnly, &status);
    ASSERT_EQ(configuration->setIPv4Subnet(address("192.168.90.0"), address("255.255.255.0")), kSuccess);
    ASSERT_EQ(configuration->disableDHCP(), kSuccess);
    ASSERT_EQ(configuration->enablePortIsolation(), kSuccess);
    PortForwardingRule rule;
    rule.protocol = 17;
    rule.externalPort = 5353;
    rule.internalPort = 53;
    rule.internalAddress = address("192.168.90.9");
    ASSERT_EQ(configuration->addPortForwardingRule(rule), kSuccess);
    DHCPReservation reservation;
    reservation.etherAddress = {0x5e, 0x00, 0x0a, 0x00, 0x00, 0x07};
    reservation.address = address("192.168.90.7");
    ASSERT_EQ(configuration->addDHCPReservation(reservation), kSuccess);
    auto network = networkCreate(*configuration, &status);
    ASSERT_EQ(status, kSuccess);

    auto planned = fabric::plannedNetwork(network->id());
    ASSERT_TRUE(planned);
    const auto& plan = planned->plan;
    EXPECT_EQ(plan.generation, network->generation());
    EXPECT_TRUE(plan.hostOnly);
    EXPECT_EQ(plan.subnet, "192.168.90.0");
    EXPECT_EQ(plan.mask, "255.255.255.0");
    EXPECT_TRUE(plan.dhcpDisabled);
    EXPECT_TRUE(plan.isolation);
    EXPECT_FALSE(plan.nat44Disabled);
    ASSERT_EQ(plan.forwards.size(), 1u);
    EXPECT_EQ(plan.forwards[0], (fabric::PlannedForward{17, 5353, 53, "192.168.90.9"}));
    ASSERT_EQ(plan.reservations.size(), 1u);
    EXPECT_EQ(plan.reservations[0], (fabric::PlannedReservation{"5e:00:0a:00:00:07", "192.168.90.7"}));
    EXPECT_EQ(planned->holderPIDs, std::vector<int>{static_cast<int>(::getpid())});
    EXPECT_EQ(planned->owner, ::geteuid());

    // Isolation is off unless asked; a gone record has no plan.
    auto plain = create(Mode::shared);
    EXPECT_FALSE(fabric::plannedNetwork(plain->id())->plan.isolation);
    removeNetwork(plain->id());
    EXPECT_FALSE(fabric::plannedNetwork(plain->id()));
    EXPECT_FALSE(fabric::plannedNetwork("../../etc/passwd"));
}

TEST(SerializedFormTest, DecodingGivesADictionaryOnlyForAPropertyListOfData)
{
    XPCObject dictionary = XPCObject::dictionary();
    dictionary.setData("k", "value");
    auto encoded = encodeNetworkSerialization(dictionary);
    ASSERT_EQ(encoded.outcome, EncodedSerialization::Outcome::encoded);
    EXPECT_EQ(encoded.bytes.substr(0, 6), "bplist");
    EXPECT_EQ(decodeNetworkSerialization(encoded.bytes), dictionary);

    EXPECT_EQ(decodeNetworkSerialization("plain bytes"), XPCObject::data("plain bytes"));
    EXPECT_EQ(decodeNetworkSerialization(""), XPCObject::data(""));
    EXPECT_EQ(encodeNetworkSerialization(XPCObject::dictionary()).outcome,
              EncodedSerialization::Outcome::unsupportedValues);
    EXPECT_EQ(encodeNetworkSerialization(XPCObject::data("")).outcome, EncodedSerialization::Outcome::empty);
    EXPECT_EQ(encodeNetworkSerialization(XPCObject::other()).outcome, EncodedSerialization::Outcome::unexpectedType);
    XPCObject mixed = XPCObject::dictionary();
    mixed.setData("a", "x");
    mixed.setData("b", "");
    EXPECT_EQ(encodeNetworkSerialization(mixed).outcome, EncodedSerialization::Outcome::unsupportedValues);
}

TEST(PathMonitorTest, ReportsSatisfiedThenWhatATestSets)
{
    PathMonitor monitor;
    std::vector<PathStatus> seen;
    monitor.start(dispatch::Queue::main(), [&](PathStatus status) { seen.push_back(status); });
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return seen.size() == 1; }, std::chrono::seconds(2)));
    testing::setPathStatus(PathStatus::unsatisfied);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return seen.size() == 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(seen, (std::vector<PathStatus>{PathStatus::satisfied, PathStatus::unsatisfied}));
    monitor.cancel();
    testing::setPathStatus(std::nullopt);
    EXPECT_EQ(monitor.currentStatus(), PathStatus::satisfied);
}


// Whatever is under a record's name in the registry, which every user may
// write to: a FIFO (which would hold any reader's open without end) and a
// link (to a record elsewhere) are no records and hold no subnet.
TEST_F(VmnetTest, ARecordThatIsntARegularFileHoldsUpNoOneAndNoSubnet)
{
    auto first = create(Mode::shared);
    ASSERT_TRUE(first);
    const std::string recordText = platform::tryReadFile(registryFolder() / (first->id() + ".json"), 1 << 20).value_or("");
    first.reset();
    const std::filesystem::path fifo = registryFolder() / "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6C01.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A copy of a real record (its subnet 192.168.64.0), reached through a link.
    const std::filesystem::path elsewhere = home_.home() / "record.json";
    platform::writeFileAtomically(elsewhere, recordText, 0644);
    std::filesystem::create_symlink(elsewhere, registryFolder() / "6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B6C02.json");

    auto making = std::async(std::launch::async, [&] { return create(Mode::shared); });
    const bool answered = making.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // Lets the blocked reader go, so the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    auto network = making.get();
    EXPECT_TRUE(answered) << "a FIFO in the registry held the network's creation";
    ASSERT_TRUE(network);
    in_addr subnet, mask;
    networkGetIPv4Subnet(*network, &subnet, &mask);
    EXPECT_EQ(text(subnet), "192.168.64.0") << "a link's record held its subnet";
}

// Writes a record of another user's (the file is theirs): root only.
std::string othersRecord(uid_t owner, int serial, const std::string& subnet, const std::string& mask = "255.255.255.0")
{
    const std::string id = fmt::format("6F1C2C3E-0E0B-4C39-9F7E-2B7D3B0B{:04X}", serial);
    const std::filesystem::path file = registryFolder() / (id + ".json");
    const std::string text = "{\"id\":\"" + id + "\",\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\",\"mode\":1001,"
                             "\"subnet\":\"" + subnet + "\",\"mask\":\"" + mask + "\",\"holders\":[],\"configuration\":{}}\n";
    std::filesystem::create_directories(registryFolder());
    platform::writeFileAtomically(file, text, 0644);
    EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
    return id;
}

// Another user's records hold their subnets against this user's new
// networks only while that user holds no more than one user may (16), each
// a /24 at most, or the fabric's daemon serves or keeps them: so no user's
// records can take every automatic subnet from the others.
TEST_F(VmnetTest, AnotherUsersRecordsBeyondWhatOneUserMayHoldTakeNoSubnet)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's records needs root";
    std::vector<std::string> ids;
    for (int n = 0; n < 17; ++n) ids.push_back(othersRecord(65534, n, fmt::format("192.168.{}.0", 64 + n)));
    // One record, wider than a /24, of a third user's.
    othersRecord(65533, 100, "192.168.0.0", "255.255.0.0");
    in_addr subnet, mask;
    const auto subnetOf = [&](const std::shared_ptr<Network>& network) {
        if (!network) return std::string("(none)");
        networkGetIPv4Subnet(*network, &subnet, &mask);
        return text(subnet);
    };
    auto mine = create(Mode::shared);
    EXPECT_EQ(subnetOf(mine), "192.168.64.0") << "17 records of one user's held their subnets";

    // The daemon serves one of them (its state, root's alone): that one holds.
    const std::filesystem::path state = fabric::daemonFolder() / "state.json";
    std::filesystem::create_directories(state.parent_path());
    ::chmod(state.parent_path().c_str(), 0755);
    platform::writeFileAtomically(state, "{\"networks\":[{\"network\":\"" + ids[1] +
                                             "\",\"generation\":\"0B2E5A8C-7F0D-4D0A-8D6B-7C3C7B1E9F22\",\"number\":100}]}\n", 0644);
    auto next = create(Mode::shared);
    EXPECT_EQ(subnetOf(next), "192.168.66.0");
    // A state file another user could have written counts for nothing.
    ::chmod(state.c_str(), 0666);
    auto another = create(Mode::shared);
    EXPECT_EQ(subnetOf(another), "192.168.65.0");
    another.reset();
    ::chmod(state.c_str(), 0644);

    // Down to 16, all of that user's hold (each a /24), the /16 still not.
    std::filesystem::remove(registryFolder() / (ids[16] + ".json"));
    auto last = create(Mode::shared);
    EXPECT_EQ(subnetOf(last), "192.168.80.0");
    Status status = 0;
    EXPECT_EQ(create(Mode::hostOnly, "192.168.70.0", &status), nullptr);
    EXPECT_EQ(status, kFailure);
}

// Another user's orphaned record is theirs to free, never this user's (root
// here, who could remove any file), nor is a file of this user's whose text
// names another user's record; this user's own orphan goes.
TEST_F(VmnetTest, AnotherUsersOrphanedRecordIsNeverFreed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's records needs root";
    const std::string theirs = othersRecord(65534, 300, "192.168.220.0");
    // A file of root's, under a name of its own, that says it is their record.
    const std::string forged = othersRecord(0, 301, "192.168.221.0");
    const auto forgedFile = registryFolder() / (forged + ".json");
    std::string forgedText = platform::readFile(forgedFile);
    forgedText.replace(forgedText.find(forged), forged.size(), theirs);
    platform::writeFileAtomically(forgedFile, forgedText, 0644);
    const std::string mine = othersRecord(0, 302, "192.168.222.0");

    const auto freed = releaseUnjoinableNetworks({});
    EXPECT_EQ(freed, std::vector<std::string>{mine});
    EXPECT_TRUE(std::filesystem::exists(registryFolder() / (theirs + ".json")));
    EXPECT_TRUE(std::filesystem::exists(forgedFile));
    EXPECT_FALSE(std::filesystem::exists(registryFolder() / (mine + ".json")));
}

}  // namespace
}  // namespace corvane::vmnet

#include "agents/linux/agent_routes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/linux/simulated_guest.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::SimulatedGuest;

class AgentRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        markAgentStart();
        server_ = std::make_shared<HTTPServer>(listenVsock(1100), log_);
        registerAgentRoutes(*server_, log_);
        thread_ = std::thread([s = server_] { s->serve(); });
    }
    void TearDown() override {
        server_->shutdown();
        thread_.join();
        testing::waitUntilZero([&] { return server_->activeConnections(); });
    }
    nlohmann::json getJSON(const std::string& method, const std::string& path, const std::string& body = "") {
        const auto reply = testing::request(guest_, method, path, body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers.at("content-type"), "application/json");
        return parseJSON(reply.body);
    }
    // Sets the simulated guest clock `offset` seconds away from the host's.
    void setGuestOffset(double offset) { guest_.write("/.simulated/clock-offset", std::to_string(offset)); }

    SimulatedGuest guest_;
    Logger log_;
    testing::LogLines lines_{log_};
    std::shared_ptr<HTTPServer> server_;
    std::thread thread_;
};

TEST_F(AgentRoutesTest, VersionListsTheElevenCapabilitiesInOrder) {
    EXPECT_EQ(getJSON("GET", "/api/v1/version"), parseJSON(R"({"agent":"CorvaneAgentLinux","protocolVersion":"1.0",
        "build":"27.0.0-beta2-43","capabilities":["files-v1","push-v1","clipboard-v1","tunnel-v1","fs-flush-v1",
        "environment-v1","clock-v1","ports-v1","trim-v1","provisioning-v1","tunnel-unix-v1"]})"));
}

TEST_F(AgentRoutesTest, HealthCountsWholeSecondsOfUptime) {
    const auto health = getJSON("GET", "/api/v1/health");
    EXPECT_EQ(health["ok"], true);
    ASSERT_TRUE(health["uptime"].is_number_integer());
    EXPECT_GE(health["uptime"].get<long long>(), 0);
    EXPECT_LE(health["uptime"].get<long long>(), 2);
    EXPECT_EQ(getJSON("POST", "/api/v1/fs/flush"), parseJSON(R"({"ok":true})"));
}

TEST_F(AgentRoutesTest, EnvironmentComesFromOsReleaseAndTheKernel) {
    guest_.write("/proc/sys/kernel/osrelease", "6.8.0-corvane\n");
    guest_.write("/hostname", "devbox\n");
    struct Case {
        std::optional<std::string> osRelease;
        std::string name, version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\n", "Debian GNU/Linux", "12"},
        {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nNAME=Ubuntu\nVERSION=\"24.04 (Noble)\"\nbroken line\n", "Ubuntu 24.04 LTS", "24.04 (Noble)"},
        {"NAME=\nPRETTY_NAME=\n", "Linux", "6.8.0-corvane"},
        {std::nullopt, "Linux", "6.8.0-corvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease.value_or("(no file)"));
        std::filesystem::remove(guest_.host("/etc/os-release"));
        if (c.osRelease) guest_.write("/etc/os-release", *c.osRelease);
        const auto environment = getJSON("GET", "/api/v1/environment");
        EXPECT_EQ(environment["osName"], c.name);
        EXPECT_EQ(environment["osVersion"], c.version);
        EXPECT_EQ(environment["kernelVersion"], "6.8.0-corvane");
        EXPECT_EQ(environment["hostname"], "devbox");
        ASSERT_TRUE(environment["nics"].is_array());
        for (const auto& nic : environment["nics"]) {
            EXPECT_NE(nic["name"], "lo");
            EXPECT_TRUE(nic["ipv4"].is_array());
            EXPECT_TRUE(nic["ipv6"].is_array());
        }
    }
}

TEST_F(AgentRoutesTest, AClockUnderASecondAwayIsInSyncAndChangesNothing) {
    const double host = guestSystem().now() + 0.5;
    const auto reply = getJSON("POST", "/api/v1/clock", nlohmann::json{{"unixTime", host}}.dump());
    EXPECT_EQ(reply["adjusted"], false);
    EXPECT_EQ(reply["reason"], "in sync");
    EXPECT_NEAR(reply["skewSeconds"].get<double>(), -0.5, 0.1);
    EXPECT_FALSE(guest_.exists("/.simulated/clock-offset"));
}

TEST_F(AgentRoutesTest, AClockASecondOrMoreAwayIsSetAndCopiedToTheHardwareClock) {
    guest_.recordingStub("hwclock");
    setGuestOffset(-100);
    const double host = guestSystem().now() + 100;
    const auto reply = getJSON("POST", "/api/v1/clock", nlohmann::json{{"unixTime", host}, {"other", 1}}.dump());
    EXPECT_EQ(reply["adjusted"], true);
    EXPECT_FALSE(reply.contains("reason"));
    EXPECT_NEAR(reply["skewSeconds"].get<double>(), -100, 0.5);
    EXPECT_NEAR(guestSystem().now(), host, 0.5);
    EXPECT_EQ(guest_.calls("hwclock"), (std::vector<std::string>{"--systohc"}));
}

TEST_F(AgentRoutesTest, ABadClockBodyIs400) {
    const std::string expected = "Expected {\"unixTime\": seconds}";
    for (const std::string& body : {std::string("{}"), std::string(R"({"unixTime": null})"), std::string("not json"),
                                    std::string(R"({"unixTime": "soon"})"),
                                    R"({"unixTime": 1700000000, "pad": ")" + std::string(4100, 'x') + "\"}"}) {
        SCOPED_TRACE(body.substr(0, 40));
        const auto reply = testing::request(guest_, "POST", "/api/v1/clock", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, expected);
        EXPECT_EQ(reply.headers.at("content-type"), "text/plain");
    }
}

TEST(ClockAsAnOrdinaryUser, TheRefusalIsTheReason) {
    SimulatedGuest guest;
    ::chmod(guest.root().c_str(), 0755);
    // Run as root, the test becomes nobody for the call, in this process: a
    // forked child of a process with threads may find a lock (the
    // allocator's, say) that another thread held at the fork, and wait for
    // ever. Run by anyone else, it is an ordinary user already.
    const auto response = [] {
        struct AsNobody {
            const bool switched = ::geteuid() == 0;
            AsNobody() {
                if (switched) {
                    EXPECT_EQ(::seteuid(65534), 0);
                }
            }
            ~AsNobody() {
                if (switched) {
                    EXPECT_EQ(::seteuid(0), 0);
                }
            }
        } asNobody;
        return clockResponse(nlohmann::json{{"unixTime", guestSystem().now() - 50}}.dump());
    }();
    const auto body = parseJSON(*response.body);
    EXPECT_EQ(body["adjusted"], false);
    EXPECT_EQ(body["reason"], "Operation not permitted");
}

TEST_F(AgentRoutesTest, TrimTakesWritableDevicesOfTheTrimmableTypesOnce) {
    std::filesystem::create_directories(guest_.host("/mnt/my data"));
    guest_.write("/proc/self/mounts",
                 "/dev/vda1 / ext4 rw,relatime 0 0\n"
                 "/dev/vda2 /boot vfat ro,relatime 0 0\n"
                 "/dev/vda1 /srv ext4 rw 0 0\n"
                 "tmpfs /tmp tmpfs rw 0 0\n"
                 "server:/x /net nfs rw 0 0\n"
                 "/dev/vdb /mnt/my\\040data xfs rw,noatime 0 0\n"
                 "/dev/vdc /gone btrfs rw 0 0\n"
                 "/dev/vdd /short ext4\n");
    EXPECT_EQ(getJSON("POST", "/api/v1/fs/trim"), parseJSON(R"({"ok":true,"filesystems":[
        {"mount":"/","trimmedBytes":0},
        {"mount":"/mnt/my data","trimmedBytes":0},
        {"mount":"/gone","trimmedBytes":0,"error":"open /gone: No such file or directory"}]})"));
    guest_.write("/proc/self/mounts", "tmpfs /tmp tmpfs rw 0 0\n");
    EXPECT_EQ(getJSON("POST", "/api/v1/fs/trim"), parseJSON(R"({"ok":true,"filesystems":null})"));
}

}  // namespace
}  // namespace corvane::agent

/*
 * Runs the small configuration requests against a real `config.json` in a temporary home and
 * checks both the reply and what is left on disk. The fixture creates one bundle, and its resolver
 * hands out a copy of the shared `vm_` each time a request names the VM. A test therefore changes
 * what a request sees by changing `vm_` before the call. The file and `vm_.config` are
 * independent: rewriting one doesn't update the other, and some tests rely on that to show which
 * of the two decides.
 */
#include "service/core/small_config_requests.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

class SmallConfigRequestsTest : public ::testing::Test {
protected:
    SmallConfigRequestsTest() {
        vm_.config.id = UUID::random();
        vm_.config.name = "Web";
        vm_.bundle = home_.supportDirectory() / "Web.corvanevm";
        // Has to come before the first write: an output stream doesn't create missing folders, and
        // its failure to open would pass silently here.
        fs::create_directories(vm_.bundle);
        // The unknown key shows whether an edit keeps what it doesn't understand, and the
        // installer path gives a detach something to remove.
        write(R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso"})");
    }

    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text can be read back by the next one.
    void write(const std::string& text) { std::ofstream(vm_.bundle / "config.json") << text; }
    Json document() { return Json::parse(platform::readFile(vm_.bundle / "config.json")); }

    // The resolver captures the fixture, so the object must not outlive the test. It accepts the
    // name or the id because the tests address the VM both ways, and it throws for anything else.
    SmallConfigRequests requests() {
        return SmallConfigRequests([this](const std::string& name) {
            if (name != "Web" && name != vm_.config.id.string())
                throw ServiceError::notFound("VM not found: " + name);
            return vm_;
        });
    }

    // Gives the message of a refused request and an empty string when the call went through. Other
    // exception types aren't caught, so they fail the test instead of passing for a refusal.
    std::string error(const std::function<void()>& call) {
        try {
            call();
        } catch (const ServiceError& e) {
            return e.localizedDescription();
        }
        return "";
    }

    testing::TempHome home_;
    LibraryItem vm_;
};

TEST_F(SmallConfigRequestsTest, OneKeyEditsAndTheirReplies) {
    struct Case {
        const char* name;
        std::function<VMMutationPayload(const SmallConfigRequests&)> call;
        const char* state;
        // The complete document after the edit, not just the changed key, so a key lost on the way
        // fails the case too.
        const char* expected;
    };
    // Keep the adapter case last: the exact text compared after the loop is what the final case
    // left in the file. It also shows that removing an unknown adapter succeeds and leaves an
    // empty list behind, just as an empty USB list is stored and not dropped.
    const std::vector<Case> cases = {
        {"usb list", [](const auto& r) { return r.setUSBPassthroughDevices("Web", R"([{"vendorID":1,"x":"kept"}])"); },
         "updated", R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso","usbPassthroughDevices":[{"vendorID":1,"x":"kept"}]})"},
        {"empty usb list", [](const auto& r) { return r.setUSBPassthroughDevices("Web", "[]"); }, "updated",
         R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso","usbPassthroughDevices":[]})"},
        {"detach", [](const auto& r) { return r.detachISO("Web"); }, "detached",
         R"({"name":"Web","futureKey":{"kept":true}})"},
        {"auto-start on", [](const auto& r) { return r.setAutoStart("Web", true); }, "autoStartEnabled",
         R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso","autoStart":true})"},
        {"auto-start off", [](const auto& r) { return r.setAutoStart("Web", false); }, "autoStartDisabled",
         R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso","autoStart":false})"},
        {"remove unknown nic", [](const auto& r) { return r.removeNIC("Web", "NONE"); }, "nicRemoved",
         R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso","additionalNICs":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the same document, so no edit builds on the one before it.
        write(R"({"name":"Web","futureKey":{"kept":true},"installerPath":"/old.iso"})");
        const auto reply = c.call(requests());
        EXPECT_EQ(reply.state, c.state);
        EXPECT_EQ(reply.vmID, vm_.config.id.string());
        EXPECT_EQ(reply.bundlePath, std::nullopt);
        EXPECT_EQ(reply.config, std::nullopt);
        EXPECT_EQ(document(), Json::parse(c.expected));
    }
    // In the configuration store's format: pretty, sorted keys, "/" escaped.
    EXPECT_EQ(platform::readFile(vm_.bundle / "config.json"),
              "{\n  \"additionalNICs\" : [],\n  \"futureKey\" : {\n    \"kept\" : true\n  },\n  \"installerPath\" : "
              "\"\\/old.iso\",\n  \"name\" : \"Web\"\n}");
}

TEST_F(SmallConfigRequestsTest, Refusals) {
    // Compared again after the refusals below, to show that none of them touched the file.
    const auto before = document();
    // One value that parses but isn't a list, one list whose element isn't an object, and one text
    // that isn't JSON; the three share one message.
    for (const char* devices : {"{}", "[1]", "not json"}) {
        SCOPED_TRACE(devices);
        EXPECT_EQ(error([&] { requests().setUSBPassthroughDevices("Web", devices); }),
                  "Invalid control service request.");
    }
    // Set only in memory, while the file says nothing of a template, so the refusal must come from
    // the resolved VM.
    vm_.config.isTemplate = true;
    EXPECT_EQ(error([&] { requests().setAutoStart("Web", true); }),
              "Templates cannot auto-start. Clone the template first.");
    EXPECT_EQ(error([&] { requests().detachISO("Other"); }), "VM not found: Other");
    EXPECT_EQ(document(), before);
    // Switching auto-start off is allowed even for a template. This edit writes the file, so it
    // has to follow the comparison with the earlier document.
    EXPECT_EQ(requests().setAutoStart("Web", false).state, "autoStartDisabled");
    write("[1,2]");
    // The configuration store refuses a document that isn't an object.
    EXPECT_EQ(error([&] { requests().detachISO("Web"); }), "Invalid control service request.");
    EXPECT_EQ(platform::readFile(vm_.bundle / "config.json"), "[1,2]");
}

TEST_F(SmallConfigRequestsTest, AnInstallerImageIsAttachedOnlyWhenItCanBeRead) {
    const fs::path disc = home_.home() / "debian.iso";
    std::ofstream(disc) << "disc";
    EXPECT_EQ(requests().attachISO("Web", disc.string()).state, "attached");
    EXPECT_EQ(document()["installerPath"], disc.string());

    // Refused with the sentence a start would give about the same disc, and
    // the configuration left as it was.
    write(R"({"name":"Web","installerPath":"/old.iso"})");
    const auto before = platform::readFile(vm_.bundle / "config.json");
    struct Case {
        std::string path;
        std::string expected;
    };
    // Both paths fail before any edit: the first doesn't exist, and the second is the temporary
    // home itself, which exists but is a folder.
    const Case cases[] = {
        {"/nowhere/new.iso",
         "Installer image /nowhere/new.iso is missing. Choose a disc image that exists, or restore the file."},
        {home_.home().string(), "Installer image " + home_.home().string() +
                                    " is a folder. Choose a disc image that exists, or restore the file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error([&] { requests().attachISO("Web", c.path); }), c.expected);
        EXPECT_EQ(platform::readFile(vm_.bundle / "config.json"), before);
    }
}

TEST_F(SmallConfigRequestsTest, AddedAdaptersAndRemoval) {
    requests().addNIC("Web");
    requests().addNIC("Web");
    auto nics = document()["additionalNICs"];
    ASSERT_EQ(nics.size(), 2u);
    // Two calls with the same input must still produce different identifiers and hardware
    // addresses.
    EXPECT_NE(nics[0]["id"], nics[1]["id"]);
    EXPECT_NE(nics[0]["macAddress"], nics[1]["macAddress"]);
    for (const auto& nic : nics) {
        EXPECT_EQ(nic["mode"], "nat");
        EXPECT_TRUE(UUID::parse(nic["id"].get<std::string>()));
        // Looks at the two lowest bits of the first octet: bit 0 clear means unicast, bit 1 set
        // means locally administered. For example 5a & 3 is 2 and passes, while 5b gives 3
        // (multicast) and 58 gives 0.
        EXPECT_EQ(std::stoi(nic["macAddress"].get<std::string>().substr(0, 2), nullptr, 16) & 3, 2);
    }
    requests().removeNIC("Web", nics[0]["id"].get<std::string>());
    // The surviving entry must equal the whole object read before the removal, not only carry the
    // same id.
    EXPECT_EQ(document()["additionalNICs"], Json::array({nics[1]}));
}

TEST_F(SmallConfigRequestsTest, SavedSessionAndProvisioningStatus) {
    std::ofstream(vm_.bundle / "state.manifest.json") << "{}";
    std::ofstream(vm_.bundle / "disk.img") << "disk";
    EXPECT_EQ(requests().discardSavedState("Web").state, "discarded");
    EXPECT_FALSE(fs::exists(vm_.bundle / "state.manifest.json"));
    EXPECT_TRUE(fs::exists(vm_.bundle / "disk.img"));
    // Discarding again with nothing left to delete is still a success.
    EXPECT_EQ(requests().discardSavedState("Web").state, "discarded");

    const std::string report = R"({"state":"running","detail":"apt"})";
    requests().storeProvisioningStatus(vm_.config.id.string(), report);
    EXPECT_EQ(platform::readFile(vm_.bundle / "provisioning.json"), report);
    // Three reports to be skipped without an exception: one that lacks the state, one with no
    // detail at all, and one for a VM the resolver refuses. The first good report must remain byte
    // for byte.
    requests().storeProvisioningStatus(vm_.config.id.string(), R"({"detail":"no state"})");
    requests().storeProvisioningStatus(vm_.config.id.string(), std::nullopt);
    requests().storeProvisioningStatus("Other", R"({"state":"done"})");
    EXPECT_EQ(platform::readFile(vm_.bundle / "provisioning.json"), report);

    EXPECT_EQ(readProvisioningStatus(vm_), std::nullopt);  // no cloud-init configuration
    // The kept file hasn't changed since the check above; the cloud-init configuration alone makes
    // the status visible.
    vm_.config.cloudInit = CloudInitConfig{};
    const auto status = readProvisioningStatus(vm_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "running");
    EXPECT_EQ(status->detail, "apt");

    EXPECT_EQ(requests().configDocumentForReply(vm_.config.id.string()), document());
    EXPECT_EQ(requests().configDocumentForReply("Other"), std::nullopt);
}

}  // namespace
}  // namespace corvane::service

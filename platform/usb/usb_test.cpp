/*
 * Drives the shared manager with in-process plugs and with an accessories file under a temporary
 * system root, then checks what listeners, completions and registry lookups report. The manager
 * outlives each test, so the fixture resets it afterwards. Registration completes on another
 * thread, and a helper waits for it and returns the outcome as a plain value.
 */
#include "platform/usb/usb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/bytes.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::usb {
namespace {
using namespace std::chrono_literals;

struct Recorder : AccessoryListener {
    // Listeners may be called on any thread, so the event list is locked while it is written.
    std::mutex mutex;
    std::vector<std::string> events;
    void usbAccessoryDidConnect(const Accessory& a) override
    {
        std::lock_guard lock(mutex);
        events.push_back("+" + std::to_string(a.registryID));
    }
    void usbAccessoryDidDisconnect(const Accessory& a) override
    {
        std::lock_guard lock(mutex);
        events.push_back("-" + std::to_string(a.registryID));
    }
};

Accessory accessory(std::uint64_t id)
{
    Accessory a;
    a.registryID = id;
    // The explicit length is needed because the data contains zero bytes; without it the string
    // would end after the first two bytes.
    a.deviceDescriptorData = std::string("\x12\x01\x00\x02\x00\x00\x00\x40\x81\x07\x81\x55\x00\x01\x01\x02\x03\x01", 18);
    return a;
}

class USBTest : public ::testing::Test {
protected:
    void TearDown() override { testing::reset(); }

    std::pair<std::vector<Accessory>, std::optional<platform::Error>> registerAndWait(std::shared_ptr<Recorder> recorder)
    {
        std::atomic<bool> done{false};
        std::pair<std::vector<Accessory>, std::optional<platform::Error>> result;
        AccessoryManager::shared().registerListener(recorder, {}, [&](std::vector<Accessory> present, std::optional<platform::Error> error) {
            // The result is filled in before the flag is set, so a thread that sees the flag as
            // true also sees the finished result.
            result = {std::move(present), std::move(error)};
            done = true;
        });
        dispatch::runMainLoopUntil([&] { return done.load(); }, 2s);
        return result;
    }

    corvane::testing::TempHome home_;
};

TEST_F(USBTest, RegistrationReportsWhatIsPresentThenPlugsAndUnplugs)
{
    testing::plug(accessory(1));
    auto recorder = std::make_shared<Recorder>();
    auto [present, error] = registerAndWait(recorder);
    EXPECT_FALSE(error);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].vendorID(), 0x0781);
    EXPECT_EQ(present[0].productID(), 0x5581);
    testing::plug(accessory(2));
    EXPECT_TRUE(testing::unplug(1));
    EXPECT_FALSE(testing::unplug(1));
    // Accessory 1 was plugged in before registration, so it came with the completion and there is
    // no "+1". The second unplug of it found nothing and added no event.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"+2", "-1"}));
    EXPECT_EQ(AccessoryManager::shared().accessories().size(), 1u);
}

TEST_F(USBTest, RegistryStringsAreTextValuesOnly)
{
    auto a = accessory(7);
    a.properties["kUSBProductString"] = std::string("Stick");
    a.properties["USB Serial Number"] = std::int64_t{12};
    testing::plug(a);
    EXPECT_EQ(registryString(7, "kUSBProductString"), "Stick");
    // The property exists but holds a number, while the next line asks for an accessory that isn't
    // there; both read as absent.
    EXPECT_EQ(registryString(7, "USB Serial Number"), std::nullopt);
    EXPECT_EQ(registryString(8, "kUSBProductString"), std::nullopt);
}

TEST_F(USBTest, AccessoriesFileIsReadAtRegistrationAndDamageIsSkipped)
{
    std::filesystem::create_directories(home_.systemRoot() / "var/db/corvane-usb");
    // One good entry is followed by an object whose id is text and by a bare number. Only the
    // first may survive, hence the count of one below.
    platform::writeFileAtomically(home_.systemRoot() / "var/db/corvane-usb/accessories.json",
                                  R"([{"registryID": 99, "deviceDescriptor": ")" + base64Encode(accessory(99).deviceDescriptorData) +
                                      R"(", "properties": {"USB Product Name": "Disk"}}, {"registryID": "bad"}, 3])");
    // The recorder is gone after this statement, as the manager holds it weakly; the accessory
    // from the file stays in the set.
    auto [present, error] = registerAndWait(std::make_shared<Recorder>());
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(registryString(99, "USB Product Name"), "Disk");
}

TEST_F(USBTest, AnInjectedRegistrationFailureReachesTheCompletion)
{
    testing::failNextRegistration(platform::Error("AAErrorDomain", 3, "Accessory access was denied."));
    auto [present, error] = registerAndWait(std::make_shared<Recorder>());
    // Stops the test here if there is no error, before the next line reads through the optional.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Accessory access was denied.");
}

}  // namespace
}  // namespace corvane::usb

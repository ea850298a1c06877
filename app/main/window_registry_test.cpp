/*
 * Checks with a fake window that the registry keeps one window per scene and value, replaces a
 * closed one and closes the rest at the end. The test and each fake share one record, so the test
 * can read the counts and flip the open flag even after the registry has destroyed the window.
 */
#include "app/main/window_registry.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// A window that remembers what was done to it.
struct Recorded {
    int shown = 0;
    int forward = 0;
    // True from construction: a fake counts as open without show() having set it.
    bool open = true;
};

class FakeWindow final : public SceneWindow {
public:
    explicit FakeWindow(std::shared_ptr<Recorded> state) : state_(std::move(state)) {}
    void show() override { ++state_->shown; }
    void bringForward() override { ++state_->forward; }
    bool isOpen() const override { return state_->open; }
    void close() override { state_->open = false; }

private:
    std::shared_ptr<Recorded> state_;
};

TEST(WindowRegistry, OneWindowPerSceneAndValueBroughtForwardWhenOpen)
{
    WindowRegistry registry;
    std::map<std::string, std::vector<std::shared_ptr<Recorded>>> made;
    registry.declare("vm-window", [&](const std::string& value) -> std::unique_ptr<SceneWindow> {
        if (value.empty()) return nullptr;  // no value: the group shows nothing
        made[value].push_back(std::make_shared<Recorded>());
        return std::make_unique<FakeWindow>(made[value].back());
    });
    EXPECT_FALSE(registry.open("log-viewer", "service"));
    EXPECT_FALSE(registry.open("vm-window"));
    EXPECT_TRUE(registry.open("vm-window", "A"));
    EXPECT_TRUE(registry.open("vm-window", "A"));
    EXPECT_TRUE(registry.open("vm-window", "B"));
    ASSERT_EQ(made["A"].size(), 1u);
    EXPECT_EQ(made["A"][0]->shown, 1);
    EXPECT_EQ(made["A"][0]->forward, 1);
    // A was opened twice but holds one entry, so A and B make 2.
    EXPECT_EQ(registry.openCount(), 2u);
    // Closed, it is made afresh the next time.
    made["A"][0]->open = false;
    EXPECT_FALSE(registry.isOpen("vm-window", "A"));
    EXPECT_TRUE(registry.open("vm-window", "A"));
    // Each factory call adds one record, so a second one proves a new window was built.
    ASSERT_EQ(made["A"].size(), 2u);
    EXPECT_EQ(made["A"][1]->shown, 1);
    registry.closeAll();
    EXPECT_FALSE(made["A"][1]->open);
    EXPECT_FALSE(made["B"][0]->open);
    EXPECT_EQ(registry.openCount(), 0u);
}

}  // namespace
}  // namespace corvane::app

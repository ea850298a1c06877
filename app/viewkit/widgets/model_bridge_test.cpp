// The bridge from a model's notifications to a view's refresh: changes of
// one turn make one refresh, and a view that asked for it refreshes only
// when shown, once for all the changes it missed.
#include "app/viewkit/widgets/model_bridge.h"

#include <QStackedWidget>
#include <gtest/gtest.h>

#include "app/viewkit/widgets/widget_test_support.h"

namespace corvane::app {
namespace {

class RefreshBridges : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
};

TEST_F(RefreshBridges, ChangesOfOneTurnMakeOneRefreshAlsoForAHiddenViewByDefault)
{
    QWidget window;
    auto* view = new QWidget(&window);
    int refreshes = 0;
    RefreshBridge bridge(view, [&] { ++refreshes; });
    bridge.changed();
    bridge.changed();
    widget_testing::settle();
    EXPECT_EQ(refreshes, 1) << "a view that didn't ask to wait refreshes while hidden";
}

TEST_F(RefreshBridges, AViewOutOfSightRefreshesOnceWhenShownAndNotBefore)
{
    QWidget window;
    auto* stack = new QStackedWidget(&window);
    stack->addWidget(new QWidget(stack));
    auto* page = new QWidget(stack);
    stack->addWidget(page);
    int refreshes = 0;
    RefreshBridge bridge(page, [&] { ++refreshes; }, HiddenRefresh::whenShown);

    // The window not shown yet, then shown on the other page.
    bridge.changed();
    widget_testing::settle();
    window.show();
    widget_testing::settle();
    bridge.changed();
    bridge.changed();
    widget_testing::settle();
    EXPECT_EQ(refreshes, 0);

    // Its page comes up: one refresh for everything it missed.
    stack->setCurrentWidget(page);
    widget_testing::settle();
    EXPECT_EQ(refreshes, 1);
    // In sight, a change refreshes it at once; shown again with nothing
    // missed, it doesn't refresh.
    bridge.changed();
    widget_testing::settle();
    EXPECT_EQ(refreshes, 2);
    stack->setCurrentIndex(0);
    widget_testing::settle();
    stack->setCurrentWidget(page);
    widget_testing::settle();
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace corvane::app

#include "app/viewkit/widgets/live_drawing_views.h"

#include <cmath>
#include <memory>

#include <QImage>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "app/viewkit/widgets/paint_test_support.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {
namespace {

class LiveDrawings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ui::ensureApplication();
    }
    void TearDown() override { ui::destroyApplication(); }
};

QImage picture(QWidget& widget)
{
    widget.setAttribute(Qt::WA_NoSystemBackground);
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(LiveDrawings, ASparklineOfOneValueDrawsNothing)
{
    SparklineView line;
    line.resize(100, 26);
    line.setValues({0.5}, 30);
    const auto empty = picture(line);
    EXPECT_EQ(empty.pixelColor(50, 13).alpha(), 0);
    line.setValues({0.5, 0.5}, 2);
    const auto drawn = picture(line);
    // The line runs across the middle; under it lies the faint area.
    EXPECT_GT(drawn.pixelColor(50, 13).alpha(), 200);
    EXPECT_GT(drawn.pixelColor(50, 22).alpha(), 0);
    EXPECT_LT(drawn.pixelColor(50, 22).alpha(), 100);
}

// A line 290 wide over 30 slots: value i at x = i × 290 ÷ 29 = 10 i.
class SparklineRepaint : public LiveDrawings {
protected:
    void SetUp() override
    {
        LiveDrawings::SetUp();
        line = std::make_unique<SparklineView>();
        line->resize(290, 26);
        line->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(line.get()));
    }
    void TearDown() override
    {
        line.reset();
        LiveDrawings::TearDown();
    }
    // What setting `values` paints, once the first values are drawn.
    QRegion paintedBy(const std::vector<double>& first, const std::vector<double>& values)
    {
        line->setValues(first, 30);
        drawPending();
        widget_testing::PaintRecorder recorder(line.get());
        line->setValues(values, 30);
        drawPending();
        return recorder.painted();
    }
    static void drawPending()
    {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    std::unique_ptr<SparklineView> line;
};

TEST_F(SparklineRepaint, ANewValueRedrawsTheLastSlotAlone)
{
    // Five values, then a sixth: the segment from x 40 to x 50 is new.
    const QRegion painted = paintedBy({0.2, 0.4, 0.3, 0.5, 0.1}, {0.2, 0.4, 0.3, 0.5, 0.1, 0.9});
    ASSERT_FALSE(painted.isEmpty());
    const QRect bounds = painted.boundingRect();
    EXPECT_GE(bounds.left(), 40 - 2);
    EXPECT_LE(bounds.right(), 50 + 2);
    EXPECT_EQ(bounds.top(), 0);
    EXPECT_EQ(bounds.bottom(), 25);  // the area under the line reaches the bottom
}

TEST_F(SparklineRepaint, ALineThatLooksTheSameIsNotRedrawn)
{
    // A full history shifted by a value equal to the others draws the same line.
    const std::vector<double> flat(30, 0.25);
    EXPECT_TRUE(paintedBy(flat, flat).isEmpty());
    std::vector<double> shifted = flat;
    shifted.back() = 0.25 + 1e-6;  // a millionth of the height: no pixel moves
    EXPECT_TRUE(paintedBy(flat, shifted).isEmpty());
}

TEST_F(SparklineRepaint, AFullHistoryThatShiftsRedrawsWhereItMoved)
{
    std::vector<double> before(30, 0.5);
    before[10] = 0.9;
    std::vector<double> after(before.begin() + 1, before.end());
    after.push_back(0.5);
    // The peak moved from x 100 to x 90: the slots from 80 to 110 change.
    const QRect bounds = paintedBy(before, after).boundingRect();
    EXPECT_GE(bounds.left(), 80 - 2);
    EXPECT_LE(bounds.right(), 110 + 2);
    EXPECT_LE(bounds.left(), 80);
    EXPECT_GE(bounds.right(), 110);
}

TEST_F(LiveDrawings, SegmentsFillTheirShareOfTheTrack)
{
    SegmentedBarView bar;
    bar.resize(200, 6);
    bar.setSegments({{"Disk", 50, QColor(Qt::red), "50 B"}}, 100);
    const auto image = picture(bar);
    EXPECT_EQ(image.pixelColor(50, 3), QColor(Qt::red));
    EXPECT_LT(image.pixelColor(150, 3).alpha(), 100);
}

}  // namespace
}  // namespace corvane::app

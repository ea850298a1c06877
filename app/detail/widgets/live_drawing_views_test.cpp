/*
 * Draws a sparkline and a segmented bar into transparent images on the offscreen platform and
 * checks single pixels. The fixture makes the application before a widget exists and destroys it
 * after the test.
 */
#include "app/detail/widgets/live_drawing_views.h"

#include <QImage>

#include <gtest/gtest.h>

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

// With a clear image and no window background drawn, an alpha of 0 means that the widget painted
// nothing there.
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
    // In a height of 26, the value 0.5 lies at y = 13.
    line.setValues({0.5, 0.5}, 2);
    const auto drawn = picture(line);
    // The line runs across the middle; under it lies the faint area.
    EXPECT_GT(drawn.pixelColor(50, 13).alpha(), 200);
    EXPECT_GT(drawn.pixelColor(50, 22).alpha(), 0);
    EXPECT_LT(drawn.pixelColor(50, 22).alpha(), 100);
}

TEST_F(LiveDrawings, SegmentsFillTheirShareOfTheTrack)
{
    SegmentedBarView bar;
    bar.resize(200, 6);
    // 50 of 100 fills x = 0 to 100 of 200, so x = 150 shows bare track.
    bar.setSegments({{"Disk", 50, QColor(Qt::red), "50 B"}}, 100);
    const auto image = picture(bar);
    EXPECT_EQ(image.pixelColor(50, 3), QColor(Qt::red));
    EXPECT_LT(image.pixelColor(150, 3).alpha(), 100);
}

}  // namespace
}  // namespace corvane::app

// The prominent button's colours as declared and as the application's style
// draws them, in both appearances: text at 4.5:1 or better on its fill
// (reckoned here with WCAG's formula, not the look's own), the disabled state
// apart from the enabled one in fill and in text.
#include "app/viewkit/widgets/button_look.h"

#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {
namespace {

using ui::Appearance;
constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

struct ButtonLook : ::testing::Test {
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void TearDown() override { widget_testing::setAppearance(Appearance::light); }
};

TEST_F(ButtonLook, TheDeclaredColoursReadAtFourAndAHalfToOneAndTheStatesDiffer)
{
    for (const auto appearance : kAppearances) {
        SCOPED_TRACE(widget_testing::appearanceName(appearance));
        const ButtonColours on = prominentButtonColours(appearance, true);
        const ButtonColours pressed = prominentButtonColours(appearance, true, true);
        const ButtonColours off = prominentButtonColours(appearance, false);
        EXPECT_GE(widget_testing::contrastRatio(on.text, on.fill), 4.5);
        EXPECT_GE(widget_testing::contrastRatio(pressed.text, pressed.fill), 4.5);
        EXPECT_GE(widget_testing::contrastRatio(off.text, off.fill), 4.5);
        EXPECT_EQ(on.text, QColor(255, 255, 255));
        EXPECT_GE(widget_testing::contrastRatio(on.fill, off.fill), 1.5);
        EXPECT_GE(widget_testing::contrastRatio(on.text, off.text), 1.5);
        // The enabled fill is the accent's hue; the disabled one has none.
        const QColor accent = ui::namedColour(ui::NamedColour::accent, appearance);
        EXPECT_NEAR(on.fill.hslHueF(), accent.hslHueF(), 0.02);
        EXPECT_LT(off.fill.hslSaturationF(), 0.05);
        // The look's own ratio is WCAG's.
        EXPECT_NEAR(contrastRatio(QColor(0, 0, 0), QColor(255, 255, 255)), 21.0, 1e-9);
        EXPECT_NEAR(contrastRatio(on.text, on.fill), widget_testing::contrastRatio(on.text, on.fill), 0.01);
    }
}

TEST_F(ButtonLook, TheStyleDrawsAProminentButtonInItsColoursAndAPlainOneAsBefore)
{
    for (const auto appearance : kAppearances) {
        SCOPED_TRACE(widget_testing::appearanceName(appearance));
        widget_testing::setAppearance(appearance);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* prominent = new QPushButton("Take Snapshot", &window);
        makeProminent(prominent);
        auto* plain = new QPushButton("Cancel", &window);
        column->addWidget(prominent);
        column->addWidget(plain);
        window.show();
        widget_testing::settle();
        EXPECT_TRUE(isProminent(prominent));
        EXPECT_FALSE(isProminent(plain));
        for (const bool enabled : {true, false}) {
            SCOPED_TRACE(enabled ? "enabled" : "disabled");
            prominent->setEnabled(enabled);
            widget_testing::settle();
            const auto shown = widget_testing::shownColours(&window, prominent);
            const ButtonColours declared = prominentButtonColours(appearance, enabled);
            EXPECT_EQ(shown.background.rgb(), declared.fill.rgb()) << shown.background.name().toStdString();
            EXPECT_GE(shown.contrast(), 4.5) << shown.text.name().toStdString() << " on "
                                             << shown.background.name().toStdString();
        }
        // A plain button keeps the control's own fill.
        const auto shownPlain = widget_testing::shownColours(&window, plain);
        EXPECT_GE(widget_testing::contrastRatio(shownPlain.background,
                                                prominentButtonColours(appearance, true).fill),
                  1.5);
    }
}

}  // namespace
}  // namespace corvane::app

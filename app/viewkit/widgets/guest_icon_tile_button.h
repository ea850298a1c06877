// One tile of the guest icon picker, as the create sheet and the settings
// editor show it: a checkable button 44 × 44 points, a rounded square (the
// accent at 18 % with a 2-point accent border while chosen, the control
// background with a faint 1-point border otherwise) with the icon drawn
// into it 8 points from every edge.
#pragma once

#include <string>

#include <QToolButton>

namespace corvane::app {

class GuestIconTileButton final : public QToolButton {
public:
    static constexpr int kSide = 44;
    static constexpr int kInset = 8;

    // The tile of the guest icon `name` (its image from the bundle's icons;
    // none leaves background and border alone), with `help` as its tooltip.
    // Its "iconName" property holds the name.
    GuestIconTileButton(const std::string& name, const QString& help, QWidget* parent);

    QSize sizeHint() const override { return {kSide, kSide}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

}  // namespace corvane::app

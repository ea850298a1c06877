// The connecting overlay's fade in and out. Faded through an opacity effect
// on the overlay, every frame of the 0.25 s fade drew the whole window again
// (the overlay and everything beneath it, each fill of more than a few dozen
// lines split over Qt's pool), thousands of wake-ups for one fade. The fade
// draws the window beneath and the overlay once each, when it starts, and a
// frame blends the two pictures: it covers the window opaquely, so nothing
// else is drawn while it runs.
#pragma once

#include <functional>

#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

namespace corvane::app {

class OverlayFade : public QWidget {
public:
    // Milliseconds of a fade (ease-in-out).
    static constexpr int kMilliseconds = 250;

    // Over the whole of `window`, hidden until a fade starts.
    explicit OverlayFade(QWidget* window);

    // Fades `overlay` (a child of the window covering all of it, shown and
    // laid out) from `from` to `to` opacity over what the window's other
    // children show now; `finished` runs once the fade has ended, not when
    // another fade or stop() takes its place.
    void start(QWidget* overlay, double from, double to, std::function<void()> finished = {});
    // Ends a running fade where it stands, without its `finished`.
    void stop();
    bool running() const;
    // The overlay's opacity in the fade.
    double opacity() const { return opacity_; }
    // Frames drawn since it was made (tests).
    int framesDrawn() const { return frames_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The window as its children other than `overlay` and the fade draw it.
    QPixmap drawBeneath(const QWidget* overlay) const;

    QPixmap beneath_;
    QPixmap overlay_;
    double opacity_ = 1.0;
    int frames_ = 0;
    QVariantAnimation* animation_ = nullptr;
};

}  // namespace corvane::app

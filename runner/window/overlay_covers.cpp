/*
 * Keeps the size and visibility of the pause and restore covers and decides what a point on them
 * hits. Changes are reported through onChange, and a click on the play button through onResume;
 * either callback may be empty.
 */
#include "runner/window/overlay_covers.h"

namespace corvane::runner {

namespace {
bool inside(int x, int y, int left, int top, int width, int height) {
    // The right and bottom edges are outside: a width of 100 from 0 covers x 0 to 99, and a zero
    // size contains nothing.
    return x >= left && y >= top && x < left + width && y < top + height;
}
}  // namespace

void RunnerPauseOverlay::changed() {
    if (onChange) onChange();
}

void RunnerPauseOverlay::setSize(int width, int height) {
    width_ = width;
    height_ = height;
    changed();
}

void RunnerPauseOverlay::setShown(bool shown) {
    // Repeating the current value reports no change, unlike the restore cover, which reports each
    // call.
    if (shown_ == shown) return;
    shown_ = shown;
    changed();
}

CoverHit RunnerPauseOverlay::hitTest(int x, int y) const {
    if (!shown_ || !inside(x, y, 0, 0, width_, height_)) return CoverHit::none;
    const int left = (width_ - kPlayButtonSize) / 2, top = (height_ - kPlayButtonSize) / 2;
    if (inside(x, y, left, top, kPlayButtonSize, kPlayButtonSize)) return CoverHit::playButton;
    return CoverHit::cover;
}

bool RunnerPauseOverlay::click(int x, int y) {
    const CoverHit hit = hitTest(x, y);
    if (hit == CoverHit::playButton) resumeClicked();
    // True for a hit anywhere on the shown cover, not just on the button.
    return hit != CoverHit::none;
}

void RunnerPauseOverlay::resumeClicked() {
    if (onResume) onResume();
}

void RunnerRestoreOverlay::changed() {
    if (onChange) onChange();
}

void RunnerRestoreOverlay::setSize(int width, int height) {
    width_ = width;
    height_ = height;
    changed();
}

void RunnerRestoreOverlay::setLabel(std::string label) {
    label_ = std::move(label);
    changed();
}

void RunnerRestoreOverlay::setShown(bool shown) {
    shown_ = shown;
    changed();
}

CoverHit RunnerRestoreOverlay::hitTest(int x, int y) const {
    return shown_ && inside(x, y, 0, 0, width_, height_) ? CoverHit::cover : CoverHit::none;
}

}  // namespace corvane::runner

// What a view that sets colours of its own (a background, a label's text, a
// drawn symbol) does to follow a change of the application's appearance:
// those colours are of the appearance they were set in, and the palettes
// Qt carries to the view's children don't reach them.
#pragma once

#include <functional>

class QEvent;
class QObject;

namespace corvane::app {

class AppearanceFollower {
public:
    // `apply` sets the owner's colours again, in the application's
    // appearance; it runs on the owner's thread, never after the owner's end.
    AppearanceFollower(QObject* owner, std::function<void()> apply);

    // Where the owner set its colours: they are now of the application's
    // current appearance.
    void noteColoursSet();
    // From the owner's changeEvent: on a palette change that brings another
    // appearance, calls `apply` once, after the palettes of the whole window
    // have settled.
    void changed(const QEvent* event);

private:
    QObject* owner_;
    std::function<void()> apply_;
    bool dark_ = false;
    bool pending_ = false;
};

}  // namespace corvane::app

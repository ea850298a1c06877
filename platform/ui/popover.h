// Popovers: a content view shown next to an anchor view. A transient popover
// is a Qt popup and closes on a click outside it; an application-defined one
// is a tool window that stays until the application closes it.
#pragma once

#include <functional>

class QWidget;

namespace corvane::ui {

enum class PopoverBehavior { applicationDefined = 0, transient = 1, semitransient = 2 };

// The anchor's edge the popover appears at. maxY is the top edge (the
// platform's coordinates grow upwards); when there is no room above the
// anchor, the popover goes below it.
enum class RectEdge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

class Popover {
public:
    explicit Popover(PopoverBehavior behavior = PopoverBehavior::applicationDefined);
    // Closes the popover without calling `onDidClose`: its owner is going.
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    PopoverBehavior behavior() const { return behavior_; }

    // The view shown inside; the popover takes ownership. Replacing it
    // deletes the previous one.
    void setContent(QWidget* content);
    QWidget* content() const;
    // The content's size; without one, the content's own size hint.
    void setContentSize(int width, int height);

    // Shows the popover at `edge` of `anchor` (the anchor's window's centre
    // when `anchor` is null). Creates the Qt application when there is none.
    // Showing a shown popover moves it.
    void show(QWidget* anchor, RectEdge edge = RectEdge::maxY);
    // Closes it; `onDidClose` runs once per showing, for every way it closes.
    void close();
    bool isShown() const;

    // The popover's own top-level window (tests click on it and grab it);
    // null before the first show().
    QWidget* window() const;

    std::function<void()> onDidClose;

private:
    struct Frame;
    void frameClosed();
    void frameDestroyed();

    PopoverBehavior behavior_;
    Frame* frame_ = nullptr;
    QWidget* content_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    bool shown_ = false;
};

}  // namespace corvane::ui

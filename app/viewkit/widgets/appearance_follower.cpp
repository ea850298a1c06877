#include "app/viewkit/widgets/appearance_follower.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>

#include <utility>

#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

bool applicationIsDark() { return ui::appearanceOf(QApplication::palette()) == ui::Appearance::dark; }

}  // namespace

AppearanceFollower::AppearanceFollower(QObject* owner, std::function<void()> apply)
    : owner_(owner), apply_(std::move(apply)), dark_(applicationIsDark())
{
}

void AppearanceFollower::noteColoursSet() { dark_ = applicationIsDark(); }

void AppearanceFollower::changed(const QEvent* event)
{
    const auto type = event->type();
    if (type != QEvent::PaletteChange && type != QEvent::ApplicationPaletteChange) return;
    if (applicationIsDark() == dark_ || pending_) return;
    pending_ = true;
    // Queued with the owner as its context: Qt drops the call when the owner
    // (and with it this follower, one of its members) is gone first.
    QMetaObject::invokeMethod(
        owner_,
        [this] {
            pending_ = false;
            apply_();
        },
        Qt::QueuedConnection);
}

}  // namespace corvane::app

// Turns a model's change notifications into one widget refresh on the main
// queue: several changes within one turn of the queue coalesce into one. A
// view that rebuilds much for a change can leave it until it is shown: the
// periodic refreshes notify every few seconds, mostly of nothing new, and a
// page or a sidebar section out of sight then does nothing at all.
#pragma once

#include <functional>
#include <memory>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "platform/dispatch/queue.h"

namespace corvane::app {

// What a change does while the owner is out of sight.
enum class HiddenRefresh { atOnce, whenShown };

class RefreshBridge {
public:
    // `refresh` runs on the main queue while `owner` lives.
    RefreshBridge(QWidget* owner, std::function<void()> refresh, HiddenRefresh hidden = HiddenRefresh::atOnce)
        : owner_(owner), refresh_(std::move(refresh)), state_(std::make_shared<bool>(false))
    {
        if (hidden == HiddenRefresh::whenShown) shown_ = std::make_unique<ShowWatch>(*this);
    }
    RefreshBridge(const RefreshBridge&) = delete;
    RefreshBridge& operator=(const RefreshBridge&) = delete;

    // Called from the model's observer.
    void changed()
    {
        if (shown_ && owner_ && !owner_->isVisible()) {
            shown_->stale = true;
            return;
        }
        if (*state_) return;
        *state_ = true;
        std::weak_ptr<bool> state = state_;
        QPointer<QWidget> owner = owner_;
        auto refresh = refresh_;
        dispatch::Queue::main().post([state, owner, refresh] {
            const auto pending = state.lock();
            if (!pending) return;
            *pending = false;
            if (owner) refresh();
        });
    }

private:
    // Refreshes, once, an owner that changes came for while it was hidden,
    // when it is shown again.
    class ShowWatch final : public QObject {
    public:
        explicit ShowWatch(RefreshBridge& bridge) : bridge_(bridge)
        {
            if (bridge.owner_) bridge.owner_->installEventFilter(this);
        }
        bool stale = false;

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Show && watched == bridge_.owner_ && stale) {
                stale = false;
                bridge_.changed();
            }
            return false;
        }

    private:
        RefreshBridge& bridge_;
    };

    QPointer<QWidget> owner_;
    std::function<void()> refresh_;
    std::shared_ptr<bool> state_;
    std::unique_ptr<ShowWatch> shown_;
};

}  // namespace corvane::app

// Turns a model's change notifications into one widget refresh on the main
// queue: several changes within one turn of the queue coalesce into one.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "platform/dispatch/queue.h"

namespace corvane::app {

class RefreshBridge {
public:
    // `refresh` runs on the main queue while `owner` lives.
    RefreshBridge(QWidget* owner, std::function<void()> refresh)
        : owner_(owner), refresh_(std::move(refresh)), state_(std::make_shared<bool>(false))
    {
    }

    // Called from the model's observer.
    void changed()
    {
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
    QWidget* owner_;
    std::function<void()> refresh_;
    std::shared_ptr<bool> state_;
};

}  // namespace corvane::app

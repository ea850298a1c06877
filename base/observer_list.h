// Observers of a model's fields: each gets the name of the field that
// changed. Models call notify() only when an assignment changed the stored
// value (or where their own rules say every assignment counts); a bridge on
// the view side turns the call into a refresh.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace corvane {

template <class Change>
class ObserverList {
public:
    using Observer = std::function<void(Change)>;

    // Returns a token for remove().
    std::size_t add(Observer observer)
    {
        const std::size_t token = nextToken_++;
        observers_.emplace_back(token, std::move(observer));
        return token;
    }

    void remove(std::size_t token)
    {
        std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
    }

    // Calls every observer; one may add or remove observers meanwhile, which
    // takes effect from the next notification.
    void notify(Change change) const
    {
        const auto observers = observers_;
        for (const auto& [token, observer] : observers)
            if (observer) observer(change);
    }

    std::size_t size() const { return observers_.size(); }

private:
    std::size_t nextToken_ = 1;
    std::vector<std::pair<std::size_t, Observer>> observers_;
};

}  // namespace corvane

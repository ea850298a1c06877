/*
 * Keeps a deferred document in a block that all copies point to, and fills it under a once flag. A
 * document given ready-made bypasses the block.
 */
#include "service/core/item_document.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace corvane::service {

struct ItemDocument::Deferred {
    std::once_flag once;
    std::function<std::shared_ptr<const Json>()> make;
    std::shared_ptr<const Json> value;
    std::atomic<bool> made = false;
};

ItemDocument ItemDocument::deferred(std::function<std::shared_ptr<const Json>()> make) {
    ItemDocument document;
    document.deferred_ = std::make_shared<Deferred>();
    document.deferred_->make = std::move(make);
    return document;
}

bool ItemDocument::isMade() const {
    if (!deferred_) return true;
    // Set once, under the once flag, before any look returns it.
    return deferred_->made.load(std::memory_order_acquire);
}

const std::shared_ptr<const Json>& ItemDocument::shared() const {
    if (!deferred_) return made_;
    Deferred& deferred = *deferred_;
    std::call_once(deferred.once, [&deferred] {
        // An exception leaving call_once would keep the flag unset, and the next look would run
        // `make` again. Caught here, a failure counts as done and stays null.
        try {
            deferred.value = deferred.make();
        } catch (const std::exception&) {
            deferred.value = nullptr;
        }
        deferred.make = nullptr;  // what it held is needed no more
        deferred.made.store(true, std::memory_order_release);
    });
    return deferred.value;
}

}  // namespace corvane::service

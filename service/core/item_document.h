#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane::service {

// An item's document, made on first use: most requests never look at it,
// and making it means encoding the configuration again. Copies share one
// making, so a document is made at most once however many scans hand it on.
class ItemDocument {
public:
    ItemDocument() = default;
    ItemDocument(std::nullptr_t) {}
    ItemDocument(std::shared_ptr<const Json> document) : made_(std::move(document)) {}
    ItemDocument(std::shared_ptr<Json> document) : made_(std::move(document)) {}
    // `make` runs once, on the first look, from any thread; what it throws
    // leaves the item without a document.
    static ItemDocument deferred(std::function<std::shared_ptr<const Json>()> make);

    const std::shared_ptr<const Json>& shared() const;
    // Whether looking now costs nothing: made already, or given.
    bool isMade() const;
    operator const std::shared_ptr<const Json>&() const { return shared(); }
    explicit operator bool() const { return shared() != nullptr; }
    const Json& operator*() const { return *shared(); }
    const Json* operator->() const { return shared().get(); }

private:
    struct Deferred;
    std::shared_ptr<Deferred> deferred_;
    std::shared_ptr<const Json> made_;
};

}  // namespace corvane::service

/*
 * Implements a copy-on-write value: an object is a shared pointer to its type, bytes and entries,
 * and copying it copies just the pointer. The factories create fresh content, readers go straight
 * to it, and setters pass through detach() before they write. Code that changes content in a new
 * place must call detach() first, or the change shows up in other copies.
 */
#include "platform/vmnet/xpc_object.h"

namespace corvane::vmnet {

struct XPCObject::Content {
    Type type = Type::other;
    std::string bytes;
    std::map<std::string, XPCObject> entries;
};

XPCObject::XPCObject(std::shared_ptr<Content> content) : content_(std::move(content)) {}

XPCObject XPCObject::data(std::string bytes)
{
    auto content = std::make_shared<Content>();
    content->type = Type::data;
    content->bytes = std::move(bytes);
    return XPCObject(std::move(content));
}

XPCObject XPCObject::dictionary()
{
    auto content = std::make_shared<Content>();
    content->type = Type::dictionary;
    return XPCObject(std::move(content));
}

XPCObject XPCObject::other() { return XPCObject(std::make_shared<Content>()); }

XPCObject::Type XPCObject::type() const { return content_->type; }

const std::string& XPCObject::bytes() const
{
    // A static empty string gives the other types something to return by reference that outlives
    // the call.
    static const std::string kNone;
    return content_->type == Type::data ? content_->bytes : kNone;
}

// Copies share their content; a setter gives this copy its own first, so
// copies made before keep what they had.
void XPCObject::detach()
{
    if (content_.use_count() > 1) content_ = std::make_shared<Content>(*content_);
}

void XPCObject::setData(const std::string& key, std::string bytes) { setValue(key, data(std::move(bytes))); }

void XPCObject::setValue(const std::string& key, XPCObject value)
{
    // Checked before detach(), so a call that is ignored doesn't clone the content.
    if (content_->type != Type::dictionary) return;
    // A dictionary can be stored in itself: `value` holds a second reference, so the use count is
    // at least 2, this object moves to a clone, and the entry keeps the old content without
    // forming a cycle.
    detach();
    content_->entries.insert_or_assign(key, std::move(value));
}

bool XPCObject::apply(const std::function<bool(const std::string&, const XPCObject&)>& visit) const
{
    for (const auto& [key, value] : content_->entries) {
        if (!visit(key, value)) return false;
    }
    return true;
}

std::size_t XPCObject::count() const { return content_->entries.size(); }

const XPCObject* XPCObject::find(const std::string& key) const
{
    // The pointer returned points into the shared content, so a later setter on this object may
    // change or outdate what it refers to.
    auto it = content_->entries.find(key);
    return it == content_->entries.end() ? nullptr : &it->second;
}

bool operator==(const XPCObject& a, const XPCObject& b)
{
    // Copies that still share content are equal without a walk through their entries; otherwise
    // the maps compare entry by entry and recurse into nested dictionaries.
    if (a.content_ == b.content_) return true;
    return a.content_->type == b.content_->type && a.content_->bytes == b.content_->bytes &&
           a.content_->entries == b.content_->entries;
}

}  // namespace corvane::vmnet

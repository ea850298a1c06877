// The XPC objects that carry vmnet serializations: data objects, dictionaries
// of them, and one "other" kind that stands for any value a reader doesn't
// support. Values, cheap to copy (the content is shared).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::vmnet {

class XPCObject {
public:
    enum class Type { data, dictionary, other };

    // A data object holding `bytes`.
    static XPCObject data(std::string bytes);
    // An empty dictionary.
    static XPCObject dictionary();
    // A value that is neither data nor a dictionary (a number, say).
    static XPCObject other();

    Type type() const;

    // Data objects: their bytes (empty for other types).
    const std::string& bytes() const;
    std::size_t length() const { return bytes().size(); }

    // Dictionaries: sets `key` (replacing an earlier value). Ignored on
    // other types. Copies made before keep their content.
    void setData(const std::string& key, std::string bytes);
    void setValue(const std::string& key, XPCObject value);
    // Visits every entry in key order until `visit` returns false; false then.
    bool apply(const std::function<bool(const std::string& key, const XPCObject& value)>& visit) const;
    std::size_t count() const;
    // The value under `key`, or null.
    const XPCObject* find(const std::string& key) const;

    friend bool operator==(const XPCObject& a, const XPCObject& b);

private:
    struct Content;
    explicit XPCObject(std::shared_ptr<Content> content);
    void detach();
    std::shared_ptr<Content> content_;
};

}  // namespace corvane::vmnet

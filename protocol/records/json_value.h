// An open JSON value, for data whose shape the control protocol does not fix:
// a runner's command result, a VM's configuration, port forwards or snapshot
// records carried as plain JSON inside a reply.
//
// The seven cases are kept strictly apart: an integer never equals a double of
// the same value, and neither equals a boolean. When read from JSON, a number
// that is a whole value inside the signed 64-bit range reads as an integer even
// when written as 12.0 or 1e3, so a peer that writes integers as floats is
// still understood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane {

class JSONValue {
public:
    // In tag order (the order hashing uses). `int`, `double` and `bool` are
    // keywords, hence the trailing underscores.
    enum class Kind { string, int_, double_, bool_, array, object, null };

    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    // The `null` case.
    JSONValue();
    // Defined in the source, as are the other copies, moves and the
    // destructor: the storage's seven cases make each of them a visit over
    // its alternatives, which every source holding a value (most of the
    // control protocol's payloads do) would otherwise compile again.
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept;
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    ~JSONValue();

    static JSONValue makeString(std::string value);
    static JSONValue makeInt(std::int64_t value);
    static JSONValue makeDouble(double value);
    static JSONValue makeBool(bool value);
    static JSONValue makeArray(Array values);
    static JSONValue makeObject(Object members);
    static JSONValue makeNull() { return JSONValue(); }

    Kind kind() const { return static_cast<Kind>(storage().index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value is of that case, otherwise nullptr. Consumers
    // test for the case they expect and treat any other shape as absent.
    const std::string* asString() const { return std::get_if<std::string>(&storage()); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage()); }
    const double* asDouble() const { return std::get_if<double>(&storage()); }
    const bool* asBool() const { return std::get_if<bool>(&storage()); }
    const Array* asArray() const;
    const Object* asObject() const;

    // The member under `key` of an `object`; nullptr for a missing key or
    // when the value is no object.
    const JSONValue* member(std::string_view key) const;

    // The single JSON value of this case; `null` writes JSON null.
    Json toJSON() const;
    // Tries null, bool, whole number (int), other number (double), string,
    // array, object, in that order. Fails only for a JSON kind none of them
    // covers.
    static JSONValue fromJSON(const Json& json, const CodingPath& path);

    // Converts a tree that the general-purpose JSON parser produced, by the
    // storage kind of each number node: booleans stay bool, floats give
    // double, unsigned values above the signed range give double, other
    // integers give int. Anything that is no JSON data (raw binary, a
    // discarded node) gives null. Never fails.
    static JSONValue initFromAny(const Json& node);

    friend bool operator==(const JSONValue& a, const JSONValue& b);

    // Over the case and the value, element by element, so that equal values
    // hash alike: -0.0 like 0.0, objects whatever order their keys arrived
    // in. Gives the value its std::hash and lets records hash it with
    // hashCombine.
    std::size_t hashValue() const noexcept;

    // The same value carrying its compact text, worked out once, so that
    // writing it again copies the text instead of walking the tree: for a
    // value kept and sent in many replies. Equality and hashing ignore it.
    JSONValue withCompactText() const;
    // That text, when the value carries it.
    const std::string* compactText() const { return compact_.get(); }

    // initFromAny(node) carrying its compact text, which is written straight
    // from the parser's tree; the value itself is made from that text only
    // when something reads it (its case, members, equality, hash). For a
    // stored document that replies carry whole and nobody in the sender reads.
    static JSONValue deferredFromAny(const Json& node);

private:
    // Arrays and objects are immutable once made, so copies may share them.
    using Storage = std::variant<std::string, std::int64_t, double, bool,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Object>,
                                 std::monostate>;
    explicit JSONValue(Storage storage);

    // The value's storage, made first when it is deferred.
    const Storage& storage() const { return deferred_ ? deferredStorage() : storage_; }
    const Storage& deferredStorage() const;

    Storage storage_{std::monostate{}};
    // A deferred value's text and, once read, its storage; shared by copies.
    struct Deferred;
    std::shared_ptr<Deferred> deferred_;
    // Shared by copies, as the tree is; never changed once set.
    std::shared_ptr<const std::string> compact_;
};

}  // namespace corvane

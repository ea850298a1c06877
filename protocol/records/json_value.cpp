#include "protocol/records/json_value.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "base/json_coding.h"
#include "base/record_hash.h"

namespace corvane {

namespace {

// 2^63: the first double past the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool isWholeInSignedRange(double d) {
    return std::isfinite(d) && std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63;
}

}  // namespace

JSONValue::JSONValue() = default;
JSONValue::JSONValue(const JSONValue& other) = default;
JSONValue::JSONValue(JSONValue&& other) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue& other) = default;
JSONValue& JSONValue::operator=(JSONValue&& other) noexcept = default;
JSONValue::~JSONValue() = default;
JSONValue::JSONValue(Storage storage) : storage_(std::move(storage)) {}

JSONValue JSONValue::makeString(std::string value) { return JSONValue(Storage(std::move(value))); }

JSONValue JSONValue::makeInt(std::int64_t value) {
    return JSONValue(Storage(std::in_place_type<std::int64_t>, value));
}

JSONValue JSONValue::makeDouble(double value) {
    return JSONValue(Storage(std::in_place_type<double>, value));
}

JSONValue JSONValue::makeBool(bool value) {
    return JSONValue(Storage(std::in_place_type<bool>, value));
}

JSONValue JSONValue::makeArray(Array values) {
    return JSONValue(Storage(std::make_shared<const Array>(std::move(values))));
}

JSONValue JSONValue::makeObject(Object members) {
    return JSONValue(Storage(std::make_shared<const Object>(std::move(members))));
}

const JSONValue::Array* JSONValue::asArray() const {
    if (auto p = std::get_if<std::shared_ptr<const Array>>(&storage())) return p->get();
    return nullptr;
}

const JSONValue::Object* JSONValue::asObject() const {
    if (auto p = std::get_if<std::shared_ptr<const Object>>(&storage())) return p->get();
    return nullptr;
}

const JSONValue* JSONValue::member(std::string_view key) const {
    const Object* object = asObject();
    if (object == nullptr) return nullptr;
    auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &it->second;
}

Json JSONValue::toJSON() const {
    switch (kind()) {
    case Kind::string: return *asString();
    case Kind::int_: return *asInt();
    case Kind::double_: return *asDouble();
    case Kind::bool_: return *asBool();
    case Kind::array: {
        Json array = Json::array();
        for (const auto& element : *asArray()) array.push_back(element.toJSON());
        return array;
    }
    case Kind::object: {
        Json object = Json::object();
        for (const auto& [key, value] : *asObject()) object[key] = value.toJSON();
        return object;
    }
    case Kind::null: return nullptr;
    }
    return nullptr;
}

namespace {

// The compact text of toJSON()'s tree, written without building it: replies
// carry whole configurations and snapshot records as open values.
void writeCompactValue(std::string& out, const JSONValue& value) {
    if (const std::string* text = value.compactText()) {
        out += *text;
        return;
    }
    switch (value.kind()) {
    case JSONValue::Kind::string: detail::appendJSONString(out, *value.asString()); return;
    case JSONValue::Kind::int_: detail::appendJSONInteger(out, *value.asInt()); return;
    case JSONValue::Kind::double_: detail::appendJSONDouble(out, *value.asDouble()); return;
    case JSONValue::Kind::bool_: out += *value.asBool() ? "true" : "false"; return;
    case JSONValue::Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.asArray()) {
            if (!first) out += ',';
            first = false;
            writeCompactValue(out, element);
        }
        out += ']';
        return;
    }
    case JSONValue::Kind::object: {
        // A std::map is in the byte order of its keys, as the tree's objects are.
        out += '{';
        bool first = true;
        for (const auto& [key, member] : *value.asObject()) {
            if (!first) out += ',';
            first = false;
            detail::appendJSONString(out, key);
            out += ':';
            writeCompactValue(out, member);
        }
        out += '}';
        return;
    }
    case JSONValue::Kind::null: out += "null"; return;
    }
}

[[maybe_unused]] const bool compactWriterSet =
    (detail::CompactWriter<JSONValue>::function = &writeCompactValue, true);

}  // namespace

struct JSONValue::Deferred {
    std::once_flag made;
    Storage storage{std::monostate{}};
};

JSONValue JSONValue::deferredFromAny(const Json& node) {
    // The text initFromAny's value writes, from the parser's tree.
    auto text = std::make_shared<std::string>();
    detail::appendCompactJSON(*text, node, detail::CompactForm::openValue);
    JSONValue value;
    value.compact_ = std::move(text);
    value.deferred_ = std::make_shared<Deferred>();
    return value;
}

const JSONValue::Storage& JSONValue::deferredStorage() const {
    // The text is this type's own writing of the tree, so reading it back
    // gives the tree initFromAny would have made: numbers keep their kinds
    // (doubles are written in a form that reads back as a double) and
    // strings their bytes.
    std::call_once(deferred_->made, [this] { deferred_->storage = initFromAny(parseJSON(*compact_)).storage_; });
    return deferred_->storage;
}

JSONValue JSONValue::withCompactText() const {
    JSONValue value = *this;
    if (!value.compact_) {
        std::string text;
        writeCompactValue(text, *this);
        value.compact_ = std::make_shared<const std::string>(std::move(text));
    }
    return value;
}

namespace {

// fromJSON's reading without the path of every value, which only an error
// shows and which would cost an allocation per value; false for a kind that
// no case covers, whose path fromJSON then works out.
bool readOpenValue(const Json& json, JSONValue& out) {
    switch (json.type()) {
    case Json::value_t::null: out = JSONValue(); return true;
    case Json::value_t::boolean: out = JSONValue::makeBool(json.get<bool>()); return true;
    case Json::value_t::number_integer: out = JSONValue::makeInt(json.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        out = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? JSONValue::makeInt(static_cast<std::int64_t>(u))
                  : JSONValue::makeDouble(static_cast<double>(u));
        return true;
    }
    case Json::value_t::number_float: {
        const double d = json.get<double>();
        out = isWholeInSignedRange(d) ? JSONValue::makeInt(static_cast<std::int64_t>(d))
                                      : JSONValue::makeDouble(d);
        return true;
    }
    case Json::value_t::string: out = JSONValue::makeString(json.get<std::string>()); return true;
    case Json::value_t::array: {
        JSONValue::Array values(json.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!readOpenValue(json[i], values[i])) return false;
        out = JSONValue::makeArray(std::move(values));
        return true;
    }
    case Json::value_t::object: {
        JSONValue::Object members;
        // Both maps keep their keys in the same order, so each goes at the end.
        for (const auto& [key, value] : json.get_ref<const Json::object_t&>()) {
            auto member = members.emplace_hint(members.end(), key, JSONValue());
            if (!readOpenValue(value, member->second)) return false;
        }
        out = JSONValue::makeObject(std::move(members));
        return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
    }
    return false;
}

// The error of the first value, in reading order, that no case covers.
std::optional<DecodingError> unreadableValue(const Json& json, const CodingPath& path) {
    switch (json.type()) {
    case Json::value_t::array:
        for (std::size_t i = 0; i < json.size(); ++i)
            if (auto error = unreadableValue(json[i], path.index(i))) return error;
        return std::nullopt;
    case Json::value_t::object:
        for (const auto& [key, value] : json.items())
            if (auto error = unreadableValue(value, path.key(key))) return error;
        return std::nullopt;
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // The last reading tried is the object one; its mismatch is the error.
        return DecodingError::typeMismatch(path, "an object", json);
    default: return std::nullopt;
    }
}

}  // namespace

JSONValue JSONValue::fromJSON(const Json& json, const CodingPath& path) {
    JSONValue value;
    if (readOpenValue(json, value)) return value;
    if (auto error = unreadableValue(json, path)) throw std::move(*error);
    throw DecodingError::typeMismatch(path, "an object", json);
}

JSONValue JSONValue::initFromAny(const Json& node) {
    switch (node.type()) {
    case Json::value_t::boolean: return makeBool(node.get<bool>());
    case Json::value_t::number_float: return makeDouble(node.get<double>());
    case Json::value_t::number_unsigned: {
        const auto u = node.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return makeInt(static_cast<std::int64_t>(u));
        return makeDouble(static_cast<double>(u));
    }
    case Json::value_t::number_integer: return makeInt(node.get<std::int64_t>());
    case Json::value_t::string: return makeString(node.get<std::string>());
    case Json::value_t::array: {
        Array values;
        values.reserve(node.size());
        for (const auto& element : node) values.push_back(initFromAny(element));
        return makeArray(std::move(values));
    }
    case Json::value_t::object: {
        // The parser's objects only ever have text keys.
        // They come in key order, the order of Object too: each goes at the end.
        Object members;
        for (const auto& [key, value] : node.get_ref<const Json::object_t&>())
            members.emplace_hint(members.end(), key, initFromAny(value));
        return makeObject(std::move(members));
    }
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
    }
    return JSONValue();
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSONValue::Kind::string: return *a.asString() == *b.asString();
    case JSONValue::Kind::int_: return *a.asInt() == *b.asInt();
    case JSONValue::Kind::double_: return *a.asDouble() == *b.asDouble();
    case JSONValue::Kind::bool_: return *a.asBool() == *b.asBool();
    case JSONValue::Kind::array: return *a.asArray() == *b.asArray();
    case JSONValue::Kind::object: return *a.asObject() == *b.asObject();
    case JSONValue::Kind::null: return true;
    }
    return false;
}

std::size_t JSONValue::hashValue() const noexcept {
    std::size_t seed = 0;
    hashCombine(seed, kind());
    switch (kind()) {
    case Kind::string: hashCombine(seed, *asString()); break;
    case Kind::int_: hashCombine(seed, *asInt()); break;
    case Kind::double_: {
        const double d = *asDouble();
        // -0.0 == 0.0, so both must hash alike.
        hashCombine(seed, d == 0.0 ? 0.0 : d);
        break;
    }
    case Kind::bool_: hashCombine(seed, *asBool()); break;
    // Length, then each element (each key and its value) in order.
    case Kind::array: hashCombine(seed, *asArray()); break;
    case Kind::object: hashCombine(seed, *asObject()); break;
    case Kind::null: break;
    }
    return seed;
}

}  // namespace corvane

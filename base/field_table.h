// The field table: a record names each of its fields once, and its JSON
// form in both directions, its equality and its hash all come from that one
// list, so a key can never be written one way and read another.
//
// Include this only from sources. In the record's header:
//     struct NICConfig {
//         UUID id;
//         Mode mode = Mode::nat;
//         std::optional<std::string> bridgedInterface;
//         CORVANE_RECORD(NICConfig)
//     };
// and in its source, inside namespace corvane:
//     CORVANE_DEFINE_RECORD(NICConfig,
//         field("id", &NICConfig::id),
//         field("mode", &NICConfig::mode).orDefault(NICConfig::Mode::nat),
//         field("bridgedInterface", &NICConfig::bridgedInterface))
//
// The policy of a field follows from its member and its modifiers:
// - a member of type std::optional<T> is optional: absent and null read as no
//   value, and no value is left out when writing;
// - `.orDefault(v)`: absent and null read as `v`; the value is always written;
// - any other member is required: present, non-null and of its kind;
// - `.alsoReadAs("oldKey")`: when the key is absent, the value is read under
//   the older key instead; it is always written under the current key;
// - `.readWith(fn)` / `.writeWith(fn)`: a lenient reader or a special writer
//   for that one field; `fn` gets the object and the key, so it decides what
//   absence means (it sets that key or nothing: the record's other fields are
//   written beside it straight to text).
// A value of the wrong kind fails in every policy, naming where it sits.
//
// CORVANE_DERIVE_CODING also gives the wire writer a direct writer of the
// record, which writes the very bytes of toJSON()'s tree without building
// it; records that write toJSON by hand are written through their tree.
//
// Records that migrate older documents write their fromJSON by hand beside
// the table, with CORVANE_FIELDS and CORVANE_DERIVE_COMPARISON, and use
// fields::decodeInto / fields::encodeInto for the fields that read plainly.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_coding.h"
#include "base/record_hash.h"

namespace corvane::fields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How a field reads, writes and writes straight to text a member of its
// type, by the policy above. These depend on the member's type alone, so
// the fields of every record that hold the same type share one copy.
template <class Member>
void decodeMember(const ObjectReader& object, std::string_view key, const Json* value,
                  const Member* defaultValue, Member& target) {
    // A member without a coding of its own must have a reader.
    if constexpr (IsOptional<Member>::value) {
        if constexpr (JSONCodable<typename Member::value_type>)
            target = object.optionalFound<typename Member::value_type>(key, value);
    } else if constexpr (JSONCodable<Member>) {
        if (defaultValue) {
            auto v = object.optionalFound<Member>(key, value);
            target = v ? std::move(*v) : *defaultValue;
        } else {
            target = object.requiredFound<Member>(key, value);
        }
    }
}

template <class Member>
void encodeMember(ObjectWriter& object, std::string_view key, const Member& value) {
    if constexpr (IsOptional<Member>::value) {
        if constexpr (JSONCodable<typename Member::value_type>) object.set(key, value);
    } else if constexpr (JSONCodable<Member>) {
        object.set(key, value);
    }
}

// Appends the member as encodeMember() would set it, after `key` (the key
// already quoted, with its colon): optional members without a value are left
// out, members without a coding of their own write nothing.
template <class Member>
void writeCompactMember(const Member& value, const std::string& key, bool& first, std::string& out) {
    const auto separate = [&] {
        if (!first) out += ',';
        first = false;
        out += key;
    };
    if constexpr (IsOptional<Member>::value) {
        if constexpr (JSONCodable<typename Member::value_type>) {
            if (!value) return;
            separate();
            writeCompact(out, *value);
        }
    } else if constexpr (JSONCodable<Member>) {
        separate();
        writeCompact(out, value);
    }
}

// What every field has whatever its member: the walkers below go through the
// fields by this alone, so their loops are compiled once (field_table.cpp),
// not unrolled for every record's table.
struct FieldBase {
    std::string_view key;
    std::string_view legacyKey{};
};

// Keeps `value` reachable until the program ends (field_table.cpp): the
// default values of the tables, which are statics built once.
const void* keepForever(const void* value);

template <class Member>
const Member* keptDefault(Member value) {
    const Member* kept = new Member(std::move(value));
    keepForever(kept);
    return kept;
}

template <class Record, class Member>
struct Field : FieldBase {
    using RecordType = Record;
    using MemberType = Member;
    using Reader = Member (*)(const ObjectReader& object, std::string_view key);
    using Writer = void (*)(ObjectWriter& object, std::string_view key, const Member& value);

    Member Record::*member;
    // Kept for the life of the program, as the table is (see keptDefault),
    // so that a field is copied as plain bytes: a table of fifty fields
    // compiles no copy, move or destructor of its values.
    const Member* defaultValue = nullptr;
    Reader read = nullptr;
    Writer write = nullptr;

    Field orDefault(Member value) const {
        static_assert(!IsOptional<Member>::value,
                      "an optional field already reads absence as no value");
        Field copy = *this;
        copy.defaultValue = keptDefault(std::move(value));
        return copy;
    }
    Field alsoReadAs(std::string_view olderKey) const {
        Field copy = *this;
        copy.legacyKey = olderKey;
        return copy;
    }
    Field readWith(Reader reader) const {
        Field copy = *this;
        copy.read = reader;
        return copy;
    }
    Field writeWith(Writer writer) const {
        Field copy = *this;
        copy.write = writer;
        return copy;
    }

    // The key the value is read under: the current one unless only the
    // older one is present.
    std::string_view readKey(const ObjectReader& object) const {
        if (!legacyKey.empty() && object.find(key) == nullptr && object.find(legacyKey) != nullptr)
            return legacyKey;
        return key;
    }

    void decode(const ObjectReader& object, Record& record) const {
        decodeFound(object, record, object.find(key),
                    legacyKey.empty() ? nullptr : object.find(legacyKey));
    }

    // decode() with the values under the key and the older key already
    // looked up (nullptr when absent).
    void decodeFound(const ObjectReader& object, Record& record, const Json* current,
                     const Json* older) const {
        // The current key unless only the older one is present.
        const bool useOlder = current == nullptr && older != nullptr;
        const std::string_view from = useOlder ? legacyKey : key;
        const Json* value = useOlder ? older : current;
        Member& target = record.*member;
        if (read != nullptr) {
            target = read(object, from);
            return;
        }
        decodeMember(object, from, value, defaultValue, target);
    }

    void encode(ObjectWriter& object, const Record& record) const {
        if (write != nullptr) {
            write(object, key, record.*member);
            return;
        }
        encodeMember(object, key, record.*member);
    }
};

template <class Record, class Member>
Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return Field<Record, Member>{{key}, member};
}

// The key of `f` when it is the field that holds `member`, else none. One
// copy per member type, chosen by overloading rather than by a branch
// compiled for every field of a table.
template <class Record, class Member>
std::string_view keyIfMember(const Field<Record, Member>& f, Member Record::*member) {
    return f.member == member ? f.key : std::string_view{};
}
template <class F, class M>
std::string_view keyIfMember(const F&, M) {
    return {};
}

// The key of the field that holds `member`, for the hand-written code beside
// a table that must name a field's key without spelling it again.
template <class Record, class Member, class... F>
std::string_view keyOf(const std::tuple<F...>& table, Member Record::*member) {
    return std::apply(
        [member](const F&... f) {
            std::string_view key;
            ((key = key.empty() ? keyIfMember(f, member) : key), ...);
            return key;
        },
        table);
}

// A plan of a table (one of those below), worked out on the table's first
// use and kept: every record's table is a static that lives as long as the
// program. A table of the same type elsewhere, which no record has, gets a
// plan of its own on every call.
template <class Table, class Plan>
const Plan& planFor(const Table& table, std::optional<Plan>& own, Plan (*make)(const Table&)) {
    static const Table* const first = &table;
    static const Plan plan = make(table);
    if (&table == first) return plan;
    return own.emplace(make(table));
}

// The fields of a table in its order, as the walkers see them.
template <class... F>
std::array<const FieldBase*, sizeof...(F)> fieldBases(const std::tuple<F...>& table) {
    return std::apply([](const F&... f) { return std::array<const FieldBase*, sizeof...(F)>{&f...}; },
                      table);
}

using KeySlot = std::pair<std::string_view, std::size_t>;

// Fills `slots` (twice as many as fields) with each field's key at its place
// and its older key at its place plus the field count, in byte order;
// returns how many it filled.
std::size_t planKeySlots(std::span<const FieldBase* const> fields, std::span<KeySlot> slots);

// Points each slot's place in `found` at the member of `object` under the
// slot's key (left null when absent). `slots` are in byte order.
void findKeySlots(const ObjectReader& object, std::span<const KeySlot> slots,
                  std::span<const Json*> found);

// Fails the way checked() below describes.
void checkTableKeys(std::span<const FieldBase* const> fields);

// Fills `order` with the places of the fields in the byte order of their
// keys and `quoted` with each key written as "\"key\":".
void planCompactKeys(std::span<const FieldBase* const> fields, std::span<std::size_t> order,
                     std::span<std::string> quoted);

// Appends the member under `fieldKey` of `tree` (what a field's own writer
// set) after `key`, the key quoted with its colon; nothing when the writer
// set none.
void appendWrittenField(const Json& tree, std::string_view fieldKey, const std::string& key,
                        bool& first, std::string& out);

// One field's part of a walk, by the field's type: there is one copy of each
// per record and member type, however many fields of that type a table has.
using DecodeStep = void (*)(const FieldBase& field, const ObjectReader& object, void* record,
                            const Json* current, const Json* older);
using EncodeStep = void (*)(const FieldBase& field, ObjectWriter& object, const void* record);
using CompactStep = void (*)(const FieldBase& field, const void* record, const std::string& key,
                             bool& first, std::string& out);
using EqualStep = bool (*)(const FieldBase& field, const void* a, const void* b);
using HashStep = void (*)(const FieldBase& field, std::size_t& seed, const void* record) noexcept;

template <class F>
void decodeStep(const FieldBase& field, const ObjectReader& object, void* record,
                const Json* current, const Json* older) {
    static_cast<const F&>(field).decodeFound(object, *static_cast<typename F::RecordType*>(record),
                                             current, older);
}

template <class F>
void encodeStep(const FieldBase& field, ObjectWriter& object, const void* record) {
    static_cast<const F&>(field).encode(object, *static_cast<const typename F::RecordType*>(record));
}

// Appends the field as encode() would set it: optional fields without a
// value are left out, members without a coding of their own write nothing.
// A field with a writer of its own is written through a tree of that one
// field (its writer sets its own key, or nothing), so the rest of the record
// still goes straight to text.
template <class F>
void compactStep(const FieldBase& base, const void* record, const std::string& key, bool& first,
                 std::string& out) {
    const F& field = static_cast<const F&>(base);
    const auto& value = static_cast<const typename F::RecordType*>(record)->*(field.member);
    if (field.write == nullptr) {
        writeCompactMember(value, key, first, out);
        return;
    }
    ObjectWriter object;
    field.write(object, field.key, value);
    appendWrittenField(object.take(), field.key, key, first, out);
}

template <class F>
bool equalStep(const FieldBase& base, const void* a, const void* b) {
    using Record = typename F::RecordType;
    const auto member = static_cast<const F&>(base).member;
    return static_cast<const Record*>(a)->*member == static_cast<const Record*>(b)->*member;
}

template <class F>
void hashStep(const FieldBase& base, std::size_t& seed, const void* record) noexcept {
    hashCombine(seed, static_cast<const typename F::RecordType*>(record)->*(static_cast<const F&>(base).member));
}

// The walkers themselves, the same for every table.
void decodeFields(std::span<const FieldBase* const> fields, std::span<const DecodeStep> steps,
                  std::span<const KeySlot> slots, const ObjectReader& object, void* record);
void encodeFields(std::span<const FieldBase* const> fields, std::span<const EncodeStep> steps,
                  ObjectWriter& object, const void* record);
bool equalFields(std::span<const FieldBase* const> fields, std::span<const EqualStep> steps,
                 const void* a, const void* b);
std::size_t hashEachField(std::span<const FieldBase* const> fields, std::span<const HashStep> steps,
                       const void* record) noexcept;

// A table's fields with one walk's steps.
template <class Step, std::size_t N>
struct StepPlan {
    std::array<const FieldBase*, N> fields{};
    std::array<Step, N> steps{};
};

template <class... F>
StepPlan<EncodeStep, sizeof...(F)> makeEncodePlan(const std::tuple<F...>& table) {
    return {fieldBases(table), {&encodeStep<F>...}};
}
template <class... F>
StepPlan<EqualStep, sizeof...(F)> makeEqualPlan(const std::tuple<F...>& table) {
    return {fieldBases(table), {&equalStep<F>...}};
}
template <class... F>
StepPlan<HashStep, sizeof...(F)> makeHashPlan(const std::tuple<F...>& table) {
    return {fieldBases(table), {&hashStep<F>...}};
}

// The keys of a table (each field's current key at its place, its older
// key at its place plus the field count) in byte order, worked out once per
// table, so that one walk through an object's members, which are in the
// same order, finds every field's value.
template <std::size_t N>
struct DecodePlan {
    StepPlan<DecodeStep, N> fields;
    std::array<KeySlot, 2 * N> keys{};
    std::size_t count = 0;
};

template <class... F>
DecodePlan<sizeof...(F)> makeDecodePlan(const std::tuple<F...>& table) {
    DecodePlan<sizeof...(F)> plan{{fieldBases(table), {&decodeStep<F>...}}};
    plan.count = planKeySlots(plan.fields.fields, plan.keys);
    return plan;
}

// Fields are read in the table's order, so that of several broken fields
// the first in the table is the one named.
template <class Record, class... F>
void decodeInto(const std::tuple<F...>& table, const ObjectReader& object, Record& record) {
    static_assert((std::is_same_v<typename F::RecordType, Record> && ...),
                  "a table decodes into its own record");
    std::optional<DecodePlan<sizeof...(F)>> ownPlan;
    const auto& plan = planFor(table, ownPlan, &makeDecodePlan<F...>);
    decodeFields(plan.fields.fields, plan.fields.steps,
                 std::span<const KeySlot>(plan.keys.data(), plan.count), object, &record);
}

template <class Record, class... F>
void encodeInto(const std::tuple<F...>& table, const Record& record, ObjectWriter& object) {
    static_assert((std::is_same_v<typename F::RecordType, Record> && ...),
                  "a table encodes its own record");
    std::optional<StepPlan<EncodeStep, sizeof...(F)>> ownPlan;
    const auto& plan = planFor(table, ownPlan, &makeEncodePlan<F...>);
    encodeFields(plan.fields, plan.steps, object, &record);
}

template <class Record, class... F>
Record decode(const std::tuple<F...>& table, const Json& json, const CodingPath& path) {
    const ObjectReader object(json, path);
    Record record{};
    decodeInto(table, object, record);
    return record;
}

template <class Record, class... F>
Json encode(const std::tuple<F...>& table, const Record& record) {
    ObjectWriter object;
    encodeInto(table, record, object);
    return object.take();
}

// ----- Straight to text ------------------------------------------------------

// What writing a table's records directly needs, worked out once per table:
// the fields in the byte order of their keys (the order of the tree's
// objects) and each key already quoted and escaped.
template <std::size_t N>
struct CompactPlan {
    StepPlan<CompactStep, N> fields;
    std::array<std::size_t, N> order{};
    std::array<std::string, N> keys;  // "\"key\":", by the field's place in the table
};

template <class... F>
CompactPlan<sizeof...(F)> makeCompactPlan(const std::tuple<F...>& table) {
    CompactPlan<sizeof...(F)> plan{{fieldBases(table), {&compactStep<F>...}}};
    planCompactKeys(plan.fields.fields, plan.order, plan.keys);
    return plan;
}

// The order in which the compact writers below put a record's keys.
enum class KeyOrder {
    bytes,  // the wire form and every stored file: the order of the tree's objects
    table,  // the order in which the table names its fields
};

// Appends `{...}` with the fields' steps in `order` (or the table's order
// when `order` is empty).
void writeCompactFields(std::span<const FieldBase* const> fields, std::span<const CompactStep> steps,
                        std::span<const std::size_t> order, std::span<const std::string> keys,
                        const void* record, std::string& out);

// Appends the compact text of `record`: with KeyOrder::bytes byte for byte
// what writing encode(table, record) gives; with KeyOrder::table the same
// members with the record's own keys in the table's order (values that are
// objects themselves keep their keys in byte order).
template <KeyOrder keyOrder = KeyOrder::bytes, class Record, class... F>
void writeCompact(const std::tuple<F...>& table, const Record& record, std::string& out) {
    static_assert((std::is_same_v<typename F::RecordType, Record> && ...),
                  "a table writes its own record");
    std::optional<CompactPlan<sizeof...(F)>> ownPlan;
    const auto& plan = planFor(table, ownPlan, &makeCompactPlan<F...>);
    writeCompactFields(plan.fields.fields, plan.fields.steps,
                       keyOrder == KeyOrder::bytes ? std::span<const std::size_t>(plan.order)
                                                   : std::span<const std::size_t>(),
                       plan.keys, &record, out);
}

template <class Record, class... F>
bool equal(const std::tuple<F...>& table, const Record& a, const Record& b) {
    static_assert((std::is_same_v<typename F::RecordType, Record> && ...),
                  "a table compares its own record");
    std::optional<StepPlan<EqualStep, sizeof...(F)>> ownPlan;
    const auto& plan = planFor(table, ownPlan, &makeEqualPlan<F...>);
    return equalFields(plan.fields, plan.steps, &a, &b);
}

template <class Record, class... F>
std::size_t hash(const std::tuple<F...>& table, const Record& record) noexcept {
    static_assert((std::is_same_v<typename F::RecordType, Record> && ...),
                  "a table hashes its own record");
    std::optional<StepPlan<HashStep, sizeof...(F)>> ownPlan;
    const auto& plan = planFor(table, ownPlan, &makeHashPlan<F...>);
    return hashEachField(plan.fields, plan.steps, &record);
}

// A table with a key twice (or a key that is also another field's older key)
// would read one field's value into another; refused the first time the
// table is built, so every test of the record shows it.
template <class... F>
const std::tuple<F...>& checked(const std::tuple<F...>& table) {
    checkTableKeys(fieldBases(table));
    return table;
}

}  // namespace corvane::fields

// The table of `Type`, visible in the source that defines it.
#define CORVANE_FIELDS(Type, ...)                                                          \
    [[maybe_unused]] static const auto& fieldsOf(std::type_identity<Type>) {               \
        using ::corvane::fields::field;                                                    \
        static const auto table = std::make_tuple(__VA_ARGS__);                            \
        static const bool keysChecked = (::corvane::fields::checked(table), true);         \
        (void)keysChecked;                                                                 \
        return table;                                                                      \
    }

#define CORVANE_FIELDS_CONCAT_(a, b) a##b
#define CORVANE_FIELDS_CONCAT(a, b) CORVANE_FIELDS_CONCAT_(a, b)

// Lets the wire writer write `Type` from its table straight to text, from
// the start of the program on (see detail::CompactWriter).
#define CORVANE_DERIVE_COMPACT_WRITER(Type)                                                \
    [[maybe_unused]] static const bool CORVANE_FIELDS_CONCAT(corvaneCompactWriter_,        \
                                                             __COUNTER__) =                \
        (::corvane::detail::CompactWriter<Type>::function =                                \
             [](std::string& out, const Type& value) {                                     \
                 ::corvane::fields::writeCompact(fieldsOf(std::type_identity<Type>{}), value, \
                                                 out);                                     \
             },                                                                            \
         true);

// toJSON and fromJSON from the table, and the direct writer that gives the
// same text as toJSON's tree.
#define CORVANE_DERIVE_CODING(Type)                                                        \
    CORVANE_DERIVE_COMPACT_WRITER(Type)                                                    \
    ::corvane::Json Type::toJSON() const {                                                 \
        return ::corvane::fields::encode(fieldsOf(std::type_identity<Type>{}), *this);     \
    }                                                                                      \
    Type Type::fromJSON(const ::corvane::Json& json, const ::corvane::CodingPath& path) {  \
        return ::corvane::fields::decode<Type>(fieldsOf(std::type_identity<Type>{}), json, \
                                               path);                                      \
    }

// Equality and hash from the table.
#define CORVANE_DERIVE_COMPARISON(Type)                                                    \
    bool Type::equals(const Type& other) const {                                           \
        return ::corvane::fields::equal(fieldsOf(std::type_identity<Type>{}), *this, other); \
    }                                                                                      \
    std::size_t Type::hashValue() const noexcept {                                         \
        return ::corvane::fields::hash(fieldsOf(std::type_identity<Type>{}), *this);       \
    }

// The whole record from its one table.
#define CORVANE_DEFINE_RECORD(Type, ...) \
    CORVANE_FIELDS(Type, __VA_ARGS__)    \
    CORVANE_DERIVE_CODING(Type)          \
    CORVANE_DERIVE_COMPARISON(Type)

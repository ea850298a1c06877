// The parts of the field table's plans and checks that are the same for every
// table (see base/field_table.h).
#include "base/field_table.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::fields {

const void* keepForever(const void* value) {
    // Never freed: a table's defaults live as long as the table, which is a
    // static of the program; listed so that a leak checker sees them held.
    // The list itself is never destroyed either, so that it still holds them
    // when the checker looks, after the statics are gone.
    static std::mutex mutex;
    static std::vector<const void*>& kept = *new std::vector<const void*>();
    const std::lock_guard lock(mutex);
    kept.push_back(value);
    return value;
}

std::size_t planKeySlots(std::span<const FieldBase* const> fields, std::span<KeySlot> slots) {
    const std::size_t n = fields.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        slots[count++] = {fields[i]->key, i};
        if (!fields[i]->legacyKey.empty()) slots[count++] = {fields[i]->legacyKey, n + i};
    }
    // A few dozen keys at most, sorted once.
    for (std::size_t k = 1; k < count; ++k)
        for (std::size_t j = k; j > 0 && slots[j].first < slots[j - 1].first; --j)
            std::swap(slots[j], slots[j - 1]);
    return count;
}

void findKeySlots(const ObjectReader& object, std::span<const KeySlot> slots,
                  std::span<const Json*> found) {
    const auto& members = object.json().get_ref<const Json::object_t&>();
    if (members.size() <= 4 * slots.size()) {
        // Both in byte order: one walk, one comparison a step.
        auto member = members.begin();
        for (std::size_t k = 0; k < slots.size() && member != members.end(); ++k) {
            const auto& [key, slot] = slots[k];
            int order = 0;
            while (member != members.end() && (order = std::string_view(member->first).compare(key)) < 0)
                ++member;
            if (member != members.end() && order == 0) found[slot] = &member->second;
        }
    } else {
        // Far more members than fields: look each field up instead.
        for (const auto& [key, slot] : slots) found[slot] = object.find(key);
    }
}

void checkTableKeys(std::span<const FieldBase* const> fields) {
    // Every current key, then every older one.
    std::vector<std::string_view> all;
    all.reserve(2 * fields.size());
    for (const FieldBase* f : fields) all.push_back(f->key);
    for (const FieldBase* f : fields)
        if (!f->legacyKey.empty()) all.push_back(f->legacyKey);
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t k = i + 1; k < all.size(); ++k)
            if (all[i] == all[k])
                throw std::logic_error("The field table names the key \"" + std::string(all[i]) +
                                       "\" twice; give every field its own key.");
}

void planCompactKeys(std::span<const FieldBase* const> fields, std::span<std::size_t> order,
                     std::span<std::string> quoted) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
        order[k] = k;
        detail::appendJSONString(quoted[k], fields[k]->key);
        quoted[k] += ':';
    }
    for (std::size_t k = 1; k < order.size(); ++k)
        for (std::size_t j = k; j > 0 && fields[order[j]]->key < fields[order[j - 1]]->key; --j)
            std::swap(order[j], order[j - 1]);
}

void appendWrittenField(const Json& tree, std::string_view fieldKey, const std::string& key,
                        bool& first, std::string& out) {
    const auto value = tree.find(std::string(fieldKey));
    if (value == tree.end()) return;
    if (!first) out += ',';
    first = false;
    out += key;
    detail::appendCompactJSON(out, *value);
}

void decodeFields(std::span<const FieldBase* const> fields, std::span<const DecodeStep> steps,
                  std::span<const KeySlot> slots, const ObjectReader& object, void* record) {
    const std::size_t n = fields.size();
    // Each field's value under its key, then under its older key.
    constexpr std::size_t kOnStack = 128;
    std::array<const Json*, kOnStack> onStack{};
    std::vector<const Json*> onHeap;
    std::span<const Json*> found(onStack.data(), 2 * n);
    if (2 * n > kOnStack) {
        onHeap.assign(2 * n, nullptr);
        found = onHeap;
    }
    findKeySlots(object, slots, found);
    for (std::size_t i = 0; i < n; ++i) steps[i](*fields[i], object, record, found[i], found[n + i]);
}

void encodeFields(std::span<const FieldBase* const> fields, std::span<const EncodeStep> steps,
                  ObjectWriter& object, const void* record) {
    for (std::size_t i = 0; i < fields.size(); ++i) steps[i](*fields[i], object, record);
}

bool equalFields(std::span<const FieldBase* const> fields, std::span<const EqualStep> steps,
                 const void* a, const void* b) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!steps[i](*fields[i], a, b)) return false;
    return true;
}

std::size_t hashEachField(std::span<const FieldBase* const> fields, std::span<const HashStep> steps,
                       const void* record) noexcept {
    std::size_t seed = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) steps[i](*fields[i], seed, record);
    return seed;
}

void writeCompactFields(std::span<const FieldBase* const> fields, std::span<const CompactStep> steps,
                        std::span<const std::size_t> order, std::span<const std::string> keys,
                        const void* record, std::string& out) {
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::size_t i = order.empty() ? k : order[k];
        steps[i](*fields[i], record, keys[i], first, out);
    }
    out += '}';
}

}  // namespace corvane::fields

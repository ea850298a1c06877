// The parts of the field table's plans and checks that are the same for every
// table (see base/field_table.h).
#include "base/field_table.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::fields {

std::size_t planKeySlots(std::span<const std::string_view> keys,
                         std::span<const std::string_view> legacyKeys, std::span<KeySlot> slots) {
    const std::size_t n = keys.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        slots[count++] = {keys[i], i};
        if (!legacyKeys[i].empty()) slots[count++] = {legacyKeys[i], n + i};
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

void checkTableKeys(std::span<const std::string_view> keys,
                    std::span<const std::string_view> legacyKeys) {
    // Every current key, then every older one.
    std::vector<std::string_view> all(keys.begin(), keys.end());
    for (const std::string_view legacy : legacyKeys)
        if (!legacy.empty()) all.push_back(legacy);
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t k = i + 1; k < all.size(); ++k)
            if (all[i] == all[k])
                throw std::logic_error("The field table names the key \"" + std::string(all[i]) +
                                       "\" twice; give every field its own key.");
}

void planCompactKeys(std::span<const std::string_view> keys, std::span<std::size_t> order,
                     std::span<std::string> quoted) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
        order[k] = k;
        detail::appendJSONString(quoted[k], keys[k]);
        quoted[k] += ':';
    }
    for (std::size_t k = 1; k < order.size(); ++k)
        for (std::size_t j = k; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j)
            std::swap(order[j], order[j - 1]);
}

}  // namespace corvane::fields

/*
 * Turns the outcome of VMSelector::matchItems into an item, a ServiceError or a refusal text. The
 * public overloads for VMItem and LibraryItem forward to the same file-local templates, which need
 * little more of an item than its config, so both kinds give the same answers and wording. The
 * check for changes reports blank selectors and partial names; it lets ambiguous and unmatched
 * ones through, because resolve throws for those.
 */
#include "service/core/vm_resolution.h"

#include <algorithm>
#include <variant>

#include "protocol/records/vm_selector.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

constexpr std::size_t kListedCandidates = 5;

// The heading gives the full count even when the list is cut: seven candidates read "matches 7"
// above five lines.
template <class Item>
std::string ambiguousMessage(std::string_view selector, const std::vector<Item>& candidates) {
    std::string text = "\"" + std::string(selector) + "\" matches " + std::to_string(candidates.size()) +
                       "; use an id:";
    const std::size_t listed = std::min(candidates.size(), kListedCandidates);
    for (std::size_t i = 0; i < listed; ++i) {
        const VMConfig& config = candidates[i].config;
        text += "\n  " + config.id.lowercaseString().substr(0, 8) + "  " + config.name +
                (config.isTemplate ? " (template)" : " (VM)");
    }
    return text;
}

template <class Item>
Item resolve(std::string_view selector, const std::vector<Item>& items) {
    // Not const, so that the found item can be moved out of the outcome instead of copied.
    auto outcome = VMSelector::matchItems(selector, items);
    if (auto* found = std::get_if<VMSelector::Found<Item>>(&outcome)) return std::move(found->item);
    if (auto* ambiguous = std::get_if<VMSelector::Ambiguous<Item>>(&outcome))
        throw ServiceError::usage(ambiguousMessage(selector, ambiguous->items));
    if (std::holds_alternative<VMSelector::NoMatch>(outcome))
        throw ServiceError::notFound("No VM or template matches \"" + std::string(selector) + "\".");
    // Found, ambiguous and unmatched are dealt with above, which leaves the outcome for a blank
    // selector.
    throw ServiceError::usage(kEmptySelectorText);
}

template <class Item>
std::optional<std::string> checkMutating(std::string_view selector, const std::vector<Item>& items) {
    const auto outcome = VMSelector::matchItems(selector, items);
    if (std::holds_alternative<VMSelector::Empty>(outcome)) return std::string(kEmptySelectorText);
    // Refuses on the kind of match, not on the item: "bunt" finds "ubuntu" by part of its name and
    // is refused, while the id prefix "0f0f" finds the same VM and passes.
    if (const auto* found = std::get_if<VMSelector::Found<Item>>(&outcome);
        found && found->match == VMSelector::Match::partialName)
        return VMSelector::explainPartialName(selector, found->item.config.name, found->item.config.id.string());
    return std::nullopt;
}

}  // namespace

VMItem resolveVM(std::string_view selector, const std::vector<VMItem>& items) { return resolve(selector, items); }
LibraryItem resolveVM(std::string_view selector, const std::vector<LibraryItem>& items) {
    return resolve(selector, items);
}

std::optional<std::string> checkMutatingSelector(std::string_view selector, const std::vector<VMItem>& items) {
    return checkMutating(selector, items);
}
std::optional<std::string> checkMutatingSelector(std::string_view selector,
                                                 const std::vector<LibraryItem>& items) {
    return checkMutating(selector, items);
}

std::string ambiguousSelectorMessage(std::string_view selector, const std::vector<VMItem>& candidates) {
    return ambiguousMessage(selector, candidates);
}
std::string ambiguousSelectorMessage(std::string_view selector, const std::vector<LibraryItem>& candidates) {
    return ambiguousMessage(selector, candidates);
}

}  // namespace corvane::service

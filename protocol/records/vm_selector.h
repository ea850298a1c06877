// Turns the `selector` text of a request (an identifier, a prefix of one, a
// name or part of a name) and the VMs the library scan found into one verdict.
// The wording of errors is left to the callers; this is a pure function.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"

namespace corvane::VMSelector {

// How the one VM was found, in the order the passes run.
enum class Match { id, name, idPrefix, partialName };

// What matching reads of a VM.
struct Candidate {
    UUID id;
    std::string name;
};

template <class Item>
struct Found {
    Item item;
    Match match;
};

// Several VMs matched in the same pass, in the order of the input list.
template <class Item>
struct Ambiguous {
    std::vector<Item> items;
};

struct NoMatch {};

// The selector holds nothing but white space.
struct Empty {};

template <class Item>
using Outcome = std::variant<Found<Item>, Ambiguous<Item>, NoMatch, Empty>;

// The verdict over candidates, as positions in the candidate list.
using IndexOutcome = Outcome<std::size_t>;

// The matching itself:
//  1. a selector that is empty after trimming white space gives Empty;
//  2. the rest works on the untrimmed selector, lower-cased;
//  3. an identifier equal to it (either letter case) is found by `id`;
//  4. then three passes, the first that collects anything decides:
//     whole name, identifier prefix (4 characters or more), part of the
//     name. One item is Found, several are Ambiguous;
//  5. otherwise NoMatch.
IndexOutcome matchCandidates(std::string_view selector, const std::vector<Candidate>& candidates);

// The same over any list of library entries; `candidateOf(item)` gives the
// entry's identifier and name.
template <class Item, class CandidateOf>
Outcome<Item> matchItems(std::string_view selector, const std::vector<Item>& items,
                         CandidateOf candidateOf) {
    std::vector<Candidate> candidates;
    candidates.reserve(items.size());
    for (const auto& item : items) candidates.push_back(candidateOf(item));
    IndexOutcome outcome = matchCandidates(selector, candidates);
    if (auto* found = std::get_if<Found<std::size_t>>(&outcome))
        return Found<Item>{items[found->item], found->match};
    if (auto* ambiguous = std::get_if<Ambiguous<std::size_t>>(&outcome)) {
        Ambiguous<Item> result;
        result.items.reserve(ambiguous->items.size());
        for (std::size_t i : ambiguous->items) result.items.push_back(items[i]);
        return result;
    }
    if (std::holds_alternative<Empty>(outcome)) return Empty{};
    return NoMatch{};
}

// Library entries that carry their configuration as `config` with `id` and
// `name`.
template <class Item>
    requires requires(const Item& item) {
        { item.config.id } -> std::convertible_to<UUID>;
        { item.config.name } -> std::convertible_to<std::string>;
    }
Outcome<Item> matchItems(std::string_view selector, const std::vector<Item>& items) {
    return matchItems(selector, items,
                      [](const Item& item) { return Candidate{item.config.id, item.config.name}; });
}

// The refusal of a request that changes a VM but names it only by part of its
// name: "\"<selector>\" is only part of the name \"<VM name>\" (<first eight
// characters of the id, lower case>). Commands that change a VM need its full
// name or id." The selector is quoted exactly as the request carries it.
std::string explainPartialName(std::string_view selector, std::string_view vmName,
                               std::string_view vmIDText);

}  // namespace corvane::VMSelector

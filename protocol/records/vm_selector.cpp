/*
 * Resolves a selector to positions in a candidate list and words the refusal for a match on part
 * of a name. An exact id is tried first, then a table of passes, and the first pass with a hit
 * ends the search. matchItems uses the positions to pick its own entries, so they must keep to the
 * order of the list passed in.
 */
#include "protocol/records/vm_selector.h"

#include "platform/foundation/unicode.h"

namespace corvane::VMSelector {

namespace {

// A prefix shorter than this would match too many identifiers by chance.
constexpr std::size_t kMinimumPrefixLength = 4;

}  // namespace

IndexOutcome matchCandidates(std::string_view selector, const std::vector<Candidate>& candidates) {
    if (platform::trimmedWhitespace(selector).empty()) return Empty{};

    // Trimming only decides emptiness: a selector with a leading blank is
    // matched with that blank.
    const std::string s = platform::lowercased(selector);

    // Both lists run parallel to candidates: index i means the same VM in all three.
    std::vector<std::string> ids;
    std::vector<std::string> names;
    ids.reserve(candidates.size());
    names.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        ids.push_back(candidate.id.lowercaseString());
        names.push_back(platform::lowercased(candidate.name));
    }

    // The first equal id wins, so a repeated id gives the earlier position, not Ambiguous.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (ids[i] == s) return Found<std::size_t>{i, Match::id};

    const bool longEnoughForPrefix = platform::graphemeCount(s) >= kMinimumPrefixLength;
    struct Pass {
        Match match;
        bool (*test)(const std::string& s, const std::string& id, const std::string& name,
                     bool longEnoughForPrefix);
    };
    // Row order is precedence: with VMs "Web" and "Web Server", "web" is Found by name before
    // partialName could hit both.
    static constexpr Pass passes[] = {
        {Match::name, [](const std::string& s, const std::string&, const std::string& name,
                         bool) { return name == s; }},
        {Match::idPrefix, [](const std::string& s, const std::string& id, const std::string&,
                             bool longEnough) { return longEnough && id.starts_with(s); }},
        {Match::partialName, [](const std::string& s, const std::string&, const std::string& name,
                                bool) { return name.find(s) != std::string::npos; }},
    };

    for (const Pass& pass : passes) {
        std::vector<std::size_t> hits;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (pass.test(s, ids[i], names[i], longEnoughForPrefix)) hits.push_back(i);
        if (hits.size() == 1) return Found<std::size_t>{hits.front(), pass.match};
        // A later pass never narrows a tie: if "abcd" begins two ids, one name containing it does
        // not help.
        if (hits.size() > 1) return Ambiguous<std::size_t>{std::move(hits)};
    }
    return NoMatch{};
}

std::string explainPartialName(std::string_view selector, std::string_view vmName,
                               std::string_view vmIDText) {
    // "ABCD1111-0000-..." becomes "abcd1111"; the selector and name keep their letter case.
    const std::string shortID = platform::lowercased(platform::prefixGraphemes(vmIDText, 8));
    std::string text;
    text += '"';
    text += selector;
    text += "\" is only part of the name \"";
    text += vmName;
    text += "\" (";
    text += shortID;
    text += "). Commands that change a VM need its full name or id.";
    return text;
}

}  // namespace corvane::VMSelector

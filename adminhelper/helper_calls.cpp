/*
 * Turns the raw JSON bytes of one helper call into a typed value, or nullopt when they don't fit.
 * The readers first go through argumentArray, which bounds the size, parses and insists on an
 * array; those that take values then check the element count and types before taking any out. They
 * share no state and can be called in any order.
 */
#include "adminhelper/helper_calls.h"

#include <exception>
#include <utility>

#include "base/bytes.h"
#include "base/json_coding.h"

namespace corvane::adminhelper {

namespace {

// The call's array, bounded before it is parsed.
std::optional<Json> argumentArray(std::string_view bytes) {
    // The limit is inclusive: exactly 1,048,576 bytes are still parsed.
    if (bytes.size() > kMaxArgumentBytes) return std::nullopt;
    try {
        Json value = parseJSON(bytes);
        if (!value.is_array()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<NoArguments> readNoArguments(std::string_view bytes) {
    if (!argumentArray(bytes)) return std::nullopt;
    return NoArguments{};
}

std::optional<FirewallPolicyArguments> readFirewallPolicyArguments(std::string_view bytes) {
    const auto args = argumentArray(bytes);
    if (!args || args->size() != 1 || !(*args)[0].is_string()) return std::nullopt;
    auto data = base64Decode((*args)[0].get<std::string>());
    if (!data) return std::nullopt;
    return FirewallPolicyArguments{std::move(*data)};
}

std::optional<VLANCreationArguments> readVLANCreationArguments(std::string_view bytes) {
    const auto args = argumentArray(bytes);
    // The count is tested first, so the indexes after it exist. A tag of 42 passes; 4.5 and "42"
    // don't.
    if (!args || args->size() != 3 || !(*args)[0].is_string() || !(*args)[1].is_number_integer() ||
        !(*args)[2].is_string())
        return std::nullopt;
    return VLANCreationArguments{(*args)[0].get<std::string>(), (*args)[1].get<std::int64_t>(),
                                 (*args)[2].get<std::string>()};
}

std::optional<VLANDeletionArguments> readVLANDeletionArguments(std::string_view bytes) {
    const auto args = argumentArray(bytes);
    if (!args || args->size() != 1 || !(*args)[0].is_string()) return std::nullopt;
    return VLANDeletionArguments{(*args)[0].get<std::string>()};
}

std::optional<ResolverArguments> readResolverArguments(std::string_view bytes) {
    const auto args = argumentArray(bytes);
    if (!args || args->size() != 1 || !(*args)[0].is_boolean()) return std::nullopt;
    return ResolverArguments{(*args)[0].get<bool>()};
}

std::optional<BridgedInterfacesArguments> readBridgedInterfacesArguments(std::string_view bytes) {
    const auto args = argumentArray(bytes);
    // The single argument is itself an array: [["eth1", "lab0"]] gives two names, ["eth1"] is
    // refused, and [[]] gives an empty list, which still counts as read.
    if (!args || args->size() != 1 || !(*args)[0].is_array()) return std::nullopt;
    BridgedInterfacesArguments out;
    for (const auto& name : (*args)[0]) {
        // One element that isn't a text refuses the whole call, names already collected included.
        if (!name.is_string()) return std::nullopt;
        out.names.push_back(name.get<std::string>());
    }
    return out;
}

}  // namespace corvane::adminhelper

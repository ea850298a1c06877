// Making and deleting a VLAN interface from the application's views: through
// the privileged helper when its daemon is enabled, else (or when the helper
// says only an administrator may) in the application itself; every outcome a
// task-history entry, then the inventory read again twice, 0.8 s apart, so
// that the system has applied the change by the second read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace corvane::app {

// What a VLAN change needs of the program; the views fill it from the library
// and the helper client, tests from fakes.
struct VLANChangeEnvironment {
    std::function<bool()> helperEnabled;
    // Throw AdminHelperClient::HelperError.
    std::function<asio::awaitable<std::string>(std::string name, std::int64_t tag, std::string parentBSD,
                                               double timeout)>
        helperCreate;
    std::function<asio::awaitable<bool>(std::string bsdName, double timeout)> helperDelete;
    // The application's own way; they block, so they run on the pool. Throw
    // VLANInterfaceError.
    std::function<std::string(std::string name, long long tag, std::string parentBSD)> inAppCreate;
    std::function<void(std::string bsdName)> inAppRemove;
    // A task-history entry of kind networkChange, sent without waiting.
    std::function<void(std::string title, std::string detail, std::optional<std::string> failure)> recordActivity;
    std::function<asio::awaitable<void>()> refreshNetworkSnapshot;
    std::function<void(std::string message)> presentError;
};

inline constexpr double kHelperVLANTimeout = 20;

// The Create-VLAN sheet's tag: spaces and tabs trimmed, an optional sign,
// digits only, 1 to 4094.
std::optional<long long> parsedVLANTag(std::string_view tagText);
bool canCreateVLAN(std::string_view tagText, std::string_view parentBSD, bool creating);
// "Tag 42 on en0".
std::string vlanActivityDetail(long long tag, std::string_view parentBSD);

// Creates the interface. On success: the entry, a refresh, `dismiss`, 0.8 s,
// a refresh; true. On failure: the entry with the error, the error shown;
// false.
asio::awaitable<bool> createVLANInterface(VLANChangeEnvironment environment, std::string name, long long tag,
                                          std::string parentBSD, std::function<void()> dismiss);

// Deletes the interface. On success `cleared` runs (the selection goes when
// it names it) before the two refreshes; a failure shows "Could not delete
// <bsd>: <error>".
asio::awaitable<bool> deleteVLANInterface(VLANChangeEnvironment environment, std::string bsdName,
                                          std::string displayName, std::function<void()> cleared);

}  // namespace corvane::app

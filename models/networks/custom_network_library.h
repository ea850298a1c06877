// networks.json: every custom network of the user, in one file in the
// support folder. There is no cached copy; every call goes to the file, so
// a change made by one process is seen by the others at their next read
// (only the decoding of text the process just decoded is skipped: the text
// read is compared with it whole).
//
// The application, the service, the network host and runners all write it,
// only through CustomNetworkLibrary::mutate, which holds an exclusive flock
// on networks.json.lock for the whole read-modify-write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/networks/custom_network_config.h"

namespace corvane {

// A failure to open or lock networks.json.lock; `code` is the system error
// number.
class CustomNetworkLibraryError : public std::runtime_error {
public:
    CustomNetworkLibraryError(int code, const std::string& description)
        : std::runtime_error(description), code_(code) {}
    static constexpr std::string_view domain() { return "CustomNetworkLibrary"; }
    int code() const { return code_; }

private:
    int code_;
};

class CustomNetworkLibrary {
public:
    // Changes the list in place; throws to abandon the edit.
    using Edit = std::function<void(std::vector<CustomNetworkConfig>&)>;

    // "<support folder>/networks.json".
    static std::filesystem::path fileURL();

    // The networks in file order. Never fails and takes no lock: a missing,
    // unreadable, empty or undecodable file reads as no networks.
    static std::vector<CustomNetworkConfig> loadNetworks();

    // The networks, or none when networks.json is there but can't be read or
    // decoded (a missing or empty file is no networks), for a caller that
    // must not act on what an unreadable list might name. Takes no lock.
    static std::optional<std::vector<CustomNetworkConfig>> readNetworks();

    // Writes the list pretty-printed with sorted keys, atomically, creating
    // the folder. Only mutate calls it, with the lock held.
    static void writeNetworks(const std::vector<CustomNetworkConfig>& networks);

    // The only way to change the file: under the lock, reads the networks
    // (none when the file is missing or empty), runs `edit` on them and
    // writes the result, also when nothing changed. Answers the list as
    // written.
    //
    // Nothing is written when the existing file can't be read or decoded
    // (that error is thrown, so networks are never lost to an edit), or when
    // `edit` throws (its exception passes through). Lock failures throw
    // CustomNetworkLibraryError.
    //
    // `edit` runs with the lock held and must not call mutate itself: on the
    // same thread that is refused with CustomNetworkLibraryError (EDEADLK,
    // "Could not acquire networks.json lock: ..."); on another thread that
    // the edit waits for, it would wait for ever.
    static std::vector<CustomNetworkConfig> mutate(const Edit& edit);
};

}  // namespace corvane

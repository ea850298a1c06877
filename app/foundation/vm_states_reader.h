// The run states of a `list` reply, read every few seconds by the state
// refresh. A library of hundreds of VMs answers with hundreds of whole
// summaries (each with its configuration document), nearly all of them the
// same text as at the last pass: decoding them all again held the main
// thread for milliseconds at every pass. The reader keeps what the last
// reply's summaries decoded to, by their text, and decodes only the ones
// that changed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/uuid.h"
#include "runner/runtime/run_state.h"

namespace corvane::app {

class VMStatesReader {
public:
    using States = std::map<UUID, runtime::VMRuntimeState>;

    // The states of the `list` reply payload `bytes`: what decoding it
    // whole as a VMListPayload and mapping its summaries gives (an entry
    // whose id is no UUID skipped, an unknown state read as stopped, a later
    // duplicate replacing an earlier one), and it throws what that decoding
    // throws.
    States read(std::string_view bytes);

    // How many summaries the last read decoded (tests).
    std::size_t decodedLastTime() const { return decoded_; }

private:
    // What one summary's text decoded to.
    struct Summary {
        std::optional<UUID> id;
        runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
    };

    // The reply summary by summary, those of a text seen last time not
    // decoded again; none when the reply isn't of the form the service
    // writes or a summary doesn't decode (the whole reading then decides).
    std::optional<States> readBySummary(std::string_view bytes);
    // The whole reply decoded as the protocol coder reads it.
    States readWhole(std::string_view bytes);

    // The last reply that decoded, its states, and its summaries by text.
    std::string lastBytes_;
    States lastStates_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Summary, TextHash, std::equal_to<>> known_;
    std::size_t decoded_ = 0;
};

}  // namespace corvane::app

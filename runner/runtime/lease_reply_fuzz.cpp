// Feeds arbitrary bytes to the readers of what other processes hand the
// runner: a network host's lease reply, a network serialization, and the
// bundle files a crash or another program may have damaged (snapshot
// meta.json, saved-state manifest). Each must refuse with its error, never
// crash or hang.
//
// Input: the first byte picks the reader (modulo 4), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/json_coding.h"
#include "platform/foundation/error.h"
#include "platform/vmnet/serialized_form.h"
#include "runner/runtime/network_host_lease.h"
#include "runner/runtime/saved_state_manifest.h"
#include "runner/runtime/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            const auto lease = runtime::decodeLeaseReply(UUID(), input);
            if (lease.generation.isNil() && input.find("00000000-0000-0000-0000-000000000000") ==
                                                std::string_view::npos)
                __builtin_trap();  // a generation that wasn't in the reply
            break;
        }
        case 1: vmnet::decodeNetworkSerialization(input); break;
        case 2: runtime::readSnapshotMetaJSON(input); break;
        case 3: runtime::SavedStateManifest::fromJSON(parseJSON(input), CodingPath{}); break;
        }
    } catch (const platform::Error&) {
    } catch (const DecodingError&) {
    } catch (const std::exception&) {
    }
    return 0;
}

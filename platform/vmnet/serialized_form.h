// The serialized form of a vmnet network as the system stores and hands it
// between processes: a binary property list whose root is a dictionary from
// text keys to non-empty byte strings (an XPC dictionary of data values), or,
// when the network's serialization is a single data object, its raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/vmnet/xpc_object.h"

namespace corvane::vmnet {

// Bytes to the XPC object for networkCreateWithSerialization: a dictionary of
// data values when the bytes are a property list whose root is a dictionary
// of text to byte strings with at least one entry; a data object holding all
// the bytes in every other case. Never fails, for any input.
XPCObject decodeNetworkSerialization(std::string_view bytes);

// The other direction, for an XPC object vmnet gave.
struct EncodedSerialization {
    enum class Outcome {
        encoded,              // `bytes` holds the serialized form
        empty,                // an empty data object: nothing to share
        unsupportedValues,    // a dictionary that is empty or has a value that is not non-empty data
        unexpectedType,       // neither data nor a dictionary
        encodingFailed,       // the property list could not be written
    };
    Outcome outcome = Outcome::empty;
    std::string bytes;
};
EncodedSerialization encodeNetworkSerialization(const XPCObject& serialization);

}  // namespace corvane::vmnet

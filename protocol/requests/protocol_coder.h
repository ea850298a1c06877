// How the control protocol's messages become bytes, and which build sent them.
//
// Every request travels inside an envelope that adds the sender's protocol
// version, its build and how long it waits for the reply:
//     {"request": {...}, "protocolVersion": 3, "build": "1.4 (212) 9f3c2e1", "timeout": 30}
// A decodable envelope is served whatever its version and build say; the two
// are read only after decoding failed, to tell the user which side is out of
// date.
//
// Dates go through the one date coding of base: written as
// "2026-12-16T20:31:33.123Z", read with or without the fraction or as seconds
// since 2001-01-01T00:00:00Z. The date reader `CorvaneProtocolCoder::parseDate`
// lives with the operation records and is available through this header.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/bundle_info.h"
#include "base/json_coding.h"
#include "protocol/records/durable_operation.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::CorvaneProtocolCoder {

// Written into every envelope and compared with the stamp of one that failed.
inline constexpr std::int64_t protocolVersion = 3;

// The two date text forms, for the places that send a time as text (an
// event's `generatedAt`, the time fields of replies).
struct ISO8601Formatter {
    bool fractionalSeconds;
    std::string string(Date date) const {
        return fractionalSeconds ? formatISO8601Fractional(date) : formatISO8601Plain(date);
    }
    std::optional<Date> date(std::string_view text) const {
        return fractionalSeconds ? parseISO8601Fractional(text) : parseISO8601Plain(text);
    }
};
// "2026-12-16T20:31:33.123Z"; reads only texts with a fraction.
inline constexpr ISO8601Formatter isoFractionalFormatter{true};
// "2026-12-16T20:31:33Z"; reads only texts without a fraction.
inline constexpr ISO8601Formatter isoPlainFormatter{false};

// The bodies of the date coding, for coders of other records.
inline Json encodeDate(Date date) { return JSONCoding<Date>::encode(date); }
inline Date decodeDate(const Json& json, const CodingPath& path = {}) {
    return JSONCoding<Date>::decode(json, path);
}

// The protocol's encoder and decoder: compact JSON with the shared date
// coding. Replies and events go through these.
template <class T>
std::string encode(const T& value) {
    return encodeJSON(value, JSONStyle::compact);
}
template <class T>
T decode(std::string_view bytes) {
    return decodeJSON<T>(bytes);
}

// The envelope bytes of a request: version 3, currentBuild() and the
// timeout in seconds (no "timeout" key when none). Throws only when the
// request can't be encoded (std::invalid_argument for a timeout that is not
// a finite number).
std::string encodeRequest(const CorvaneRequest& request,
                          std::optional<double> timeout = std::nullopt);

struct DecodedRequest {
    CorvaneRequest request;
    std::optional<double> timeout;
};

// Reads an envelope. Throws DecodingError when the bytes are no JSON, the
// request is missing or undecodable, or an envelope field has the wrong type;
// nothing of a failed envelope is used.
DecodedRequest decodeRequest(std::string_view bytes);

// The reply text for bytes that decodeRequest refused with `error`, worded
// from the version and build the bytes carry: an older client, a newer
// client, or a request this build can't read.
std::string describeUndecodableRequest(std::string_view bytes, const std::exception& error);
// The same, with the service's build given (currentBuild() above).
std::string describeUndecodableRequest(std::string_view bytes, const std::exception& error,
                                       std::string_view serviceBuild);

// What the user is told when the running service can't read this program's
// requests: it names the service's build when known ("CorvaneService is still
// running Corvane <build>, ..."), else "an older Corvane build", then this
// program's build and how to restart the service.
std::string staleServiceMessage(const std::optional<std::string>& serviceBuild);

// The build number inside a build string: the text between the first "(" and
// the first ")" after it, when that is a decimal integer with an optional sign.
std::optional<std::int64_t> parseBuildNumber(std::string_view text);

// "<short version> (<build number>) <commit>", without " <commit>" when the
// information names none; "?" for a version key that is missing or not text.
std::string buildString(const platform::BundleInfoDictionary& info);

// The build of the running program: buildString(platform::appBundleInfo()),
// or "unknown" outside the application bundle. Computed once per process.
const std::string& currentBuild();

}  // namespace corvane::CorvaneProtocolCoder

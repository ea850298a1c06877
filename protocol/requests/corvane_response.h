// The one reply to every request of the control protocol.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// For the payload encoding template below; the records themselves need only
// base/coding_fwd.h.
#include "base/json_coding.h"

namespace corvane {

// `ok` with the reply payload's JSON bytes in `resultData`, or not `ok` with
// the failure's text in `error`. The service never sends ok together with an
// error, nor a failure together with a payload; the builders below are the
// only ways it makes one.
struct CorvaneResponse {
    bool ok = false;
    std::optional<Bytes> resultData;  // base64 on the wire
    std::optional<std::string> error;

    // ok, the payload's bytes, no error.
    static CorvaneResponse success(Bytes resultData);
    // Encodes the payload with the protocol's encoder; when that fails, the
    // failure "CorvaneService failed to encode response: <reason>".
    template <class Payload>
    static CorvaneResponse encoding(const Payload& payload) {
        try {
            return success(Bytes(encodeJSON(payload)));
        } catch (const std::exception& failure) {
            return encodingFailure(failure);
        }
    }
    static CorvaneResponse encodingFailure(const std::exception& failure);
    // Not ok, no payload, the failure's text for the user.
    static CorvaneResponse failure(std::string error);

    // The reply's payload: decoded from `resultData` with the protocol's
    // decoder (its DecodingError rethrown) when `ok`; CorvaneResponseError
    // missingPayload when `ok` without data; CorvaneResponseError
    // serviceError with `error` (or "CorvaneService returned an error.")
    // when not `ok`.
    template <class Payload>
    Payload decodeResult() const;

    // `ok` is required; `resultData` must be valid base64 when present.
    CORVANE_RECORD(CorvaneResponse)
};

// Why a reply gave no payload. The description is the text for the user.
class CorvaneResponseError : public std::runtime_error {
public:
    enum class Kind { serviceError, missingPayload };

    // The service answered with a failure; its text is the description.
    static CorvaneResponseError serviceError(std::string message);
    // "CorvaneService returned an empty response payload."
    static CorvaneResponseError missingPayload();

    Kind kind() const { return kind_; }

private:
    CorvaneResponseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

inline constexpr std::string_view kMissingPayloadMessage = "CorvaneService returned an empty response payload.";
inline constexpr std::string_view kUnnamedServiceErrorMessage = "CorvaneService returned an error.";

// Throws the CorvaneResponseError of a reply that carries no payload; returns
// the payload's bytes otherwise.
const std::string& resultBytesOrThrow(const CorvaneResponse& response);

template <class Payload>
Payload CorvaneResponse::decodeResult() const {
    return decodeJSON<Payload>(resultBytesOrThrow(*this));
}

inline constexpr std::string_view kResponseEncodingFailurePrefix =
    "CorvaneService failed to encode response: ";

// The reply bytes of a response: its compact JSON, or empty bytes when even
// the response can't be encoded.
std::string encodeResponse(const CorvaneResponse& response);
// Throws DecodingError.
CorvaneResponse decodeResponse(std::string_view bytes);

// The payload of the replies that only confirm that the service took the
// request.
struct AckPayload {
    std::string state;
    std::optional<std::string> vmID;

    // runnerEvent: "accepted" with the VM the runner reported for.
    static AckPayload accepted(std::string vmID);
    // recordActivity: "recorded" with the activity's VM when it names one.
    static AckPayload recorded(std::optional<std::string> vmID);
    // purgeTaskHistory: "purged".
    static AckPayload purged();
    // deleteMacOSInstaller: "trashed".
    static AckPayload trashed();

    // `state` is required.
    CORVANE_RECORD(AckPayload)
};

}  // namespace corvane

#include "protocol/requests/corvane_response.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(CorvaneResponse,
    field("ok", &CorvaneResponse::ok),
    field("resultData", &CorvaneResponse::resultData),
    field("error", &CorvaneResponse::error))

CORVANE_DEFINE_RECORD(AckPayload,
    field("state", &AckPayload::state),
    field("vmID", &AckPayload::vmID))

CorvaneResponse CorvaneResponse::success(Bytes resultData) {
    return CorvaneResponse{true, std::move(resultData), std::nullopt};
}

CorvaneResponse CorvaneResponse::encodingFailure(const std::exception& failure) {
    return CorvaneResponse::failure(std::string(kResponseEncodingFailurePrefix) + failure.what());
}

CorvaneResponse CorvaneResponse::failure(std::string error) {
    return CorvaneResponse{false, std::nullopt, std::move(error)};
}

CorvaneResponseError CorvaneResponseError::serviceError(std::string message) {
    return CorvaneResponseError(Kind::serviceError, message);
}

CorvaneResponseError CorvaneResponseError::missingPayload() {
    return CorvaneResponseError(Kind::missingPayload, std::string(kMissingPayloadMessage));
}

const std::string& resultBytesOrThrow(const CorvaneResponse& response) {
    if (!response.ok)
        throw CorvaneResponseError::serviceError(response.error ? *response.error
                                                                : std::string(kUnnamedServiceErrorMessage));
    if (!response.resultData) throw CorvaneResponseError::missingPayload();
    return response.resultData->data;
}

namespace {

// How a successful reply with a payload and nothing else begins and ends.
constexpr std::string_view kSuccessHead = R"({"ok":true,"resultData":")";
constexpr std::string_view kSuccessTail = R"("})";

}  // namespace

std::string encodeResponse(const CorvaneResponse& response) {
    try {
        // Sized once for the base64 text and its escaped slashes (rarely more
        // than one symbol in sixteen), so that a large payload's text is not
        // copied as it grows, nor given room it won't use.
        std::string out;
        const std::size_t payload = response.resultData ? response.resultData->size() : 0;
        const std::size_t text = (payload + 2) / 3 * 4;
        out.reserve(kSuccessHead.size() + text + text / 16 + kSuccessTail.size() + 64 +
                    (response.error ? response.error->size() * 2 : 0));
        writeCompact(out, response);
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

CorvaneResponse decodeResponse(std::string_view bytes) {
    // The usual reply, a payload and nothing else as the service writes it,
    // is taken apart in place; anything else is read as any JSON document,
    // which also words every error.
    if (bytes.size() <= kMaxJSONDocumentBytes && bytes.starts_with(kSuccessHead) &&
        bytes.size() >= kSuccessHead.size() + kSuccessTail.size() && bytes.ends_with(kSuccessTail)) {
        const std::string_view body =
            bytes.substr(kSuccessHead.size(), bytes.size() - kSuccessHead.size() - kSuccessTail.size());
        if (auto data = detail::decodeJSONBase64(body)) return CorvaneResponse::success(Bytes(std::move(*data)));
    }
    return decodeJSON<CorvaneResponse>(bytes);
}

AckPayload AckPayload::accepted(std::string vmID) { return {"accepted", std::move(vmID)}; }
AckPayload AckPayload::recorded(std::optional<std::string> vmID) {
    return {"recorded", std::move(vmID)};
}
AckPayload AckPayload::purged() { return {"purged", std::nullopt}; }
AckPayload AckPayload::trashed() { return {"trashed", std::nullopt}; }

}  // namespace corvane

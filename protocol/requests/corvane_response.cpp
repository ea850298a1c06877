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

std::string encodeResponse(const CorvaneResponse& response) {
    try {
        return encodeJSON(response);
    } catch (const std::exception&) {
        return {};
    }
}

CorvaneResponse decodeResponse(std::string_view bytes) { return decodeJSON<CorvaneResponse>(bytes); }

AckPayload AckPayload::accepted(std::string vmID) { return {"accepted", std::move(vmID)}; }
AckPayload AckPayload::recorded(std::optional<std::string> vmID) {
    return {"recorded", std::move(vmID)};
}
AckPayload AckPayload::purged() { return {"purged", std::nullopt}; }
AckPayload AckPayload::trashed() { return {"trashed", std::nullopt}; }

}  // namespace corvane

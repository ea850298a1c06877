#include "protocol/requests/corvane_response.h"

namespace corvane {

CorvaneResponse CorvaneResponse::success(Bytes resultData) {
    return CorvaneResponse{true, std::move(resultData), std::nullopt};
}

CorvaneResponse CorvaneResponse::encodingFailure(const std::exception& failure) {
    return CorvaneResponse::failure(std::string(kResponseEncodingFailurePrefix) + failure.what());
}

CorvaneResponse CorvaneResponse::failure(std::string error) {
    return CorvaneResponse{false, std::nullopt, std::move(error)};
}

Json CorvaneResponse::toJSON() const {
    return ObjectWriter().set("ok", ok).set("resultData", resultData).set("error", error).take();
}

CorvaneResponse CorvaneResponse::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    CorvaneResponse response;
    response.ok = reader.required<bool>("ok");
    response.resultData = reader.optional<Bytes>("resultData");
    response.error = reader.optional<std::string>("error");
    return response;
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

Json AckPayload::toJSON() const { return ObjectWriter().set("state", state).set("vmID", vmID).take(); }

AckPayload AckPayload::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    AckPayload payload;
    payload.state = reader.required<std::string>("state");
    payload.vmID = reader.optional<std::string>("vmID");
    return payload;
}

}  // namespace corvane

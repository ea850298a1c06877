#include "models/config/config_mutation_impact.h"

#include "base/record_hash.h"

namespace corvane {

Json ConfigMutationImpact::toJSON() const {
    return ObjectWriter()
        .set("applyMode", applyMode)
        .set("invalidatesSavedState", invalidatesSavedState)
        .set("liveAppliedFields", liveAppliedFields)
        .set("restartRequiredFields", restartRequiredFields)
        .set("savedStateFields", savedStateFields)
        .take();
}

ConfigMutationImpact ConfigMutationImpact::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader in(json, path);
    ConfigMutationImpact impact;
    impact.applyMode = in.required<ConfigMutationApplyMode>("applyMode");
    impact.invalidatesSavedState = in.required<bool>("invalidatesSavedState");
    impact.liveAppliedFields = in.required<std::vector<std::string>>("liveAppliedFields");
    impact.restartRequiredFields = in.required<std::vector<std::string>>("restartRequiredFields");
    impact.savedStateFields = in.required<std::vector<std::string>>("savedStateFields");
    return impact;
}

}  // namespace corvane

std::size_t std::hash<corvane::ConfigMutationImpact>::operator()(
    const corvane::ConfigMutationImpact& impact) const noexcept {
    return corvane::hashFields(impact.applyMode, impact.invalidatesSavedState,
                               impact.liveAppliedFields, impact.restartRequiredFields,
                               impact.savedStateFields);
}

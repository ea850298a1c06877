/*
 * Ties each JSON key of the impact record to its member. The coding tests compare these key texts
 * literally, so renaming one changes the stored form.
 */
#include "models/config/config_mutation_impact.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(ConfigMutationImpact,
    field("applyMode", &ConfigMutationImpact::applyMode),
    field("invalidatesSavedState", &ConfigMutationImpact::invalidatesSavedState),
    field("liveAppliedFields", &ConfigMutationImpact::liveAppliedFields),
    field("restartRequiredFields", &ConfigMutationImpact::restartRequiredFields),
    field("savedStateFields", &ConfigMutationImpact::savedStateFields))

}  // namespace corvane

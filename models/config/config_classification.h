// Classification of a configuration change: ConfigMutationImpact::classify
// compares the configuration before a change with the one after it, field by
// field, and says which changed settings apply at once, which wait for a
// restart and which make a saved machine state unusable. The labels it
// returns are the texts the application shows the user.
#pragma once

#include "models/config/config_mutation_impact.h"
#include "models/config/vm_config.h"

// The configuration's encoding and comparison, from the table it shares
// with the decoding (vm_config.cpp).
#include "models/config/vm_config.h"

#include "models/config/vm_config_fields.h"

namespace corvane {

using vm_config_fields::fieldsOf;

CORVANE_DERIVE_COMPARISON(VMConfig)

Json VMConfig::toJSON() const {
    return fields::encode(fieldsOf(std::type_identity<VMConfig>{}), *this);
}

std::string writeVMConfigJSON(const VMConfig& config) {
    return writeJSON(config.toJSON(), JSONStyle::pretty);
}

}  // namespace corvane

// The configuration's field table (see vm_config_fields.h).
#include "models/config/vm_config_fields.h"

namespace corvane::vm_config_fields {

const Table& fieldsOf(std::type_identity<VMConfig>) {
    static const Table table = std::make_tuple(CORVANE_VM_CONFIG_FIELDS);
    static const bool keysChecked = (fields::checked(table), true);
    (void)keysChecked;
    return table;
}

}  // namespace corvane::vm_config_fields

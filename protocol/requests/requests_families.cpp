// The records shared by a family of cases.
#include "base/field_table.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::requests {

// Pairs each JSON key with the member that holds its value. The key texts are what requests carry,
// so renaming one changes the protocol even if the member keeps its name. NoArguments lists no
// field and so requires no key.
CORVANE_DEFINE_RECORD(NoArguments)

CORVANE_DEFINE_RECORD(SelectorArguments, field("selector", &SelectorArguments::selector))

CORVANE_DEFINE_RECORD(VMIDArguments, field("vmID", &VMIDArguments::vmID))

CORVANE_DEFINE_RECORD(OperationIDArguments, field("operationID", &OperationIDArguments::operationID))

CORVANE_DEFINE_RECORD(SelectorOperationArguments,
    field("selector", &SelectorOperationArguments::selector),
    field("operationID", &SelectorOperationArguments::operationID))

CORVANE_DEFINE_RECORD(VMFlagArguments,
    field("vmID", &VMFlagArguments::vmID),
    field("value", &VMFlagArguments::value))

}  // namespace corvane::requests

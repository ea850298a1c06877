// The one instantiation of the JSON tree's members (see json_instantiation.h);
// those of its writer, const iterator and initializer-list element are in
// json_instantiation_parts.cpp and its binary forms in
// json_instantiation_writers.cpp and json_instantiation_readers.cpp, so that
// no one source takes long alone.
#include "base/json_instantiation.h"

template class nlohmann::basic_json<>;

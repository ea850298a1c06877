// The one instantiation of the members of the JSON tree's writer, const
// iterator and initializer-list element (see json_instantiation.h).
#include "base/json_instantiation.h"

template class nlohmann::detail::serializer<nlohmann::basic_json<>>;
template class nlohmann::detail::iter_impl<const nlohmann::basic_json<>>;
template class nlohmann::detail::json_ref<nlohmann::basic_json<>>;

// The JSON library's tree type, compiled once: its members (and those of
// its writer, its const iterator and the element of its initializer lists)
// are instantiated in json_instantiation.cpp and json_instantiation_parts.cpp
// and nowhere else, so that the hundreds of sources that build, walk and
// write trees call them instead of each compiling its own copy, which is
// most of a small source's object code otherwise. The precompiled headers
// carry this too, so it also reaches a source that includes
// <nlohmann/json.hpp> alone.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::basic_json<>>;
extern template class nlohmann::detail::iter_impl<const nlohmann::basic_json<>>;
extern template class nlohmann::detail::json_ref<nlohmann::basic_json<>>;

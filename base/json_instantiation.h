// The JSON library's tree type, compiled once: its members (and those of
// its writer, its const iterator and the element of its initializer lists)
// are instantiated in json_instantiation.cpp and json_instantiation_parts.cpp
// and nowhere else, so that the hundreds of sources that build, walk and
// write trees call them instead of each compiling its own copy, which is
// most of a small source's object code otherwise. The precompiled headers
// carry this too, so it also reaches a source that includes
// <nlohmann/json.hpp> alone.
//
// The tree's binary forms (CBOR, MessagePack, UBJSON, BJData, BSON) and its
// readers of the library's old span adapter are half of the tree's object
// code and none of the system's use; they are declared here as
// specializations and defined in json_instantiation_writers.cpp and
// json_instantiation_readers.cpp, so that no one source takes long alone.
// The declarations must precede the instantiation declarations below.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace nlohmann {

template <>
std::vector<std::uint8_t> basic_json<>::to_cbor(const basic_json& j);
template <>
void basic_json<>::to_cbor(const basic_json& j, detail::output_adapter<std::uint8_t> o);
template <>
void basic_json<>::to_cbor(const basic_json& j, detail::output_adapter<char> o);
template <>
std::vector<std::uint8_t> basic_json<>::to_msgpack(const basic_json& j);
template <>
void basic_json<>::to_msgpack(const basic_json& j, detail::output_adapter<std::uint8_t> o);
template <>
void basic_json<>::to_msgpack(const basic_json& j, detail::output_adapter<char> o);
template <>
std::vector<std::uint8_t> basic_json<>::to_ubjson(const basic_json& j, bool use_size, bool use_type);
template <>
void basic_json<>::to_ubjson(const basic_json& j, detail::output_adapter<std::uint8_t> o, bool use_size,
                             bool use_type);
template <>
void basic_json<>::to_ubjson(const basic_json& j, detail::output_adapter<char> o, bool use_size,
                             bool use_type);
template <>
std::vector<std::uint8_t> basic_json<>::to_bjdata(const basic_json& j, bool use_size, bool use_type);
template <>
void basic_json<>::to_bjdata(const basic_json& j, detail::output_adapter<std::uint8_t> o, bool use_size,
                             bool use_type);
template <>
void basic_json<>::to_bjdata(const basic_json& j, detail::output_adapter<char> o, bool use_size,
                             bool use_type);
template <>
std::vector<std::uint8_t> basic_json<>::to_bson(const basic_json& j);
template <>
void basic_json<>::to_bson(const basic_json& j, detail::output_adapter<std::uint8_t> o);
template <>
void basic_json<>::to_bson(const basic_json& j, detail::output_adapter<char> o);
template <>
basic_json<> basic_json<>::from_cbor(detail::span_input_adapter&& i, bool strict, bool allow_exceptions,
                                     cbor_tag_handler_t tag_handler);
template <>
basic_json<> basic_json<>::from_msgpack(detail::span_input_adapter&& i, bool strict, bool allow_exceptions);
template <>
basic_json<> basic_json<>::from_ubjson(detail::span_input_adapter&& i, bool strict, bool allow_exceptions);
template <>
basic_json<> basic_json<>::from_bson(detail::span_input_adapter&& i, bool strict, bool allow_exceptions);
template <>
basic_json<> basic_json<>::parse(detail::span_input_adapter&& i, parser_callback_t cb, bool allow_exceptions,
                                 bool ignore_comments);
template <>
bool basic_json<>::accept(detail::span_input_adapter&& i, bool ignore_comments);

}  // namespace nlohmann

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::basic_json<>>;
extern template class nlohmann::detail::iter_impl<const nlohmann::basic_json<>>;
extern template class nlohmann::detail::json_ref<nlohmann::basic_json<>>;

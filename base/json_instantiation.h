// The JSON library's tree type, compiled once: its members (and those of
// its writer, its const iterator and the element of its initializer lists)
// are instantiated in json_instantiation.cpp, json_instantiation_members.cpp,
// json_instantiation_pointers.cpp and json_instantiation_parts.cpp and
// nowhere else, so that the hundreds of sources that build, walk and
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
#include <string>
#include <string_view>
#include <type_traits>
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

// The tree's readers of text, for the inputs the system hands them (strings,
// string views and character pointers, and ranges of a string's characters;
// not of pointers, which the library's own "_json" literal reads first): the
// reader, its lexer and its builders are most of the object code of a source
// that reads a tree, so they are compiled once, in
// json_instantiation_parse.cpp. A reader of another kind of input is still
// compiled where it is used.
#define CORVANE_JSON_TEXT_READER(Input)                                                                       \
    template <>                                                                                                 \
    template <>                                                                                                 \
    basic_json<> basic_json<>::parse<Input>(std::type_identity_t<Input> && i, parser_callback_t cb,              \
                                            bool allow_exceptions, bool ignore_comments);                       \
    template <>                                                                                                 \
    template <>                                                                                                 \
    bool basic_json<>::accept<Input>(std::type_identity_t<Input> && i, bool ignore_comments);
#define CORVANE_JSON_RANGE_READER(Iterator)                                                                   \
    template <>                                                                                                 \
    template <>                                                                                                 \
    basic_json<> basic_json<>::parse<Iterator>(Iterator first, Iterator last, parser_callback_t cb,             \
                                               bool allow_exceptions, bool ignore_comments);                    \
    template <>                                                                                                 \
    template <>                                                                                                 \
    bool basic_json<>::accept<Iterator>(Iterator first, Iterator last, bool ignore_comments);
#define CORVANE_JSON_TEXT_READERS(TEXT, RANGE)                                                               \
    TEXT(std::string&)                                                                                          \
    TEXT(const std::string&)                                                                                    \
    TEXT(std::string)                                                                                           \
    TEXT(std::string_view&)                                                                                     \
    TEXT(const std::string_view&)                                                                               \
    TEXT(std::string_view)                                                                                      \
    TEXT(const char*&)                                                                                          \
    TEXT(const char* const&)                                                                                    \
    TEXT(const char*)                                                                                           \
    RANGE(std::string::const_iterator)                                                                          \
    RANGE(std::string::iterator)

CORVANE_JSON_TEXT_READERS(CORVANE_JSON_TEXT_READER, CORVANE_JSON_RANGE_READER)
#undef CORVANE_JSON_TEXT_READER
#undef CORVANE_JSON_RANGE_READER

}  // namespace nlohmann

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::basic_json<>>;
extern template class nlohmann::detail::iter_impl<const nlohmann::basic_json<>>;
extern template class nlohmann::detail::json_ref<nlohmann::basic_json<>>;

// The JSON tree's writers of its binary forms (see json_instantiation.h):
// each is the library's own body, as its header has it, defined here once as
// the specialization the header declares. Its readers of the old span
// adapter are in json_instantiation_readers.cpp.
#include "base/json_instantiation.h"

#include <utility>

namespace nlohmann {

template <>
std::vector<std::uint8_t> basic_json<>::to_cbor(const basic_json& j) {
    std::vector<std::uint8_t> result;
    // The vector converts to an output_adapter that refers to it, so the overload below appends
    // straight into result. That overload is called before its definition, which works only
    // because its specialization is already declared in the header.
    to_cbor(j, result);
    return result;
}
template <>
void basic_json<>::to_cbor(const basic_json& j, detail::output_adapter<std::uint8_t> o) {
    binary_writer<std::uint8_t>(o).write_cbor(j);
}
// The char overload writes the same bytes as the one above, for sinks made of char such as a
// std::string or a stream.
template <>
void basic_json<>::to_cbor(const basic_json& j, detail::output_adapter<char> o) {
    binary_writer<char>(o).write_cbor(j);
}

template <>
std::vector<std::uint8_t> basic_json<>::to_msgpack(const basic_json& j) {
    std::vector<std::uint8_t> result;
    to_msgpack(j, result);
    return result;
}
template <>
void basic_json<>::to_msgpack(const basic_json& j, detail::output_adapter<std::uint8_t> o) {
    binary_writer<std::uint8_t>(o).write_msgpack(j);
}
template <>
void basic_json<>::to_msgpack(const basic_json& j, detail::output_adapter<char> o) {
    binary_writer<char>(o).write_msgpack(j);
}

// use_size writes the element count ahead of a container's elements, and use_type writes one type
// marker for a container whose elements share a type. The format allows a type only together with
// a count, so use_type needs use_size.
template <>
std::vector<std::uint8_t> basic_json<>::to_ubjson(const basic_json& j, bool use_size, bool use_type) {
    std::vector<std::uint8_t> result;
    to_ubjson(j, result, use_size, use_type);
    return result;
}
template <>
void basic_json<>::to_ubjson(const basic_json& j, detail::output_adapter<std::uint8_t> o, bool use_size,
                             bool use_type) {
    binary_writer<std::uint8_t>(o).write_ubjson(j, use_size, use_type);
}
template <>
void basic_json<>::to_ubjson(const basic_json& j, detail::output_adapter<char> o, bool use_size,
                             bool use_type) {
    binary_writer<char>(o).write_ubjson(j, use_size, use_type);
}

template <>
std::vector<std::uint8_t> basic_json<>::to_bjdata(const basic_json& j, bool use_size, bool use_type) {
    std::vector<std::uint8_t> result;
    to_bjdata(j, result, use_size, use_type);
    return result;
}
template <>
void basic_json<>::to_bjdata(const basic_json& j, detail::output_adapter<std::uint8_t> o, bool use_size,
                             bool use_type) {
    // BJData extends UBJSON and shares its writer. The fourth argument keeps the type marker in
    // front of the value; the fifth switches to BJData, which stores numbers little-endian and
    // adds unsigned types.
    binary_writer<std::uint8_t>(o).write_ubjson(j, use_size, use_type, true, true);
}
template <>
void basic_json<>::to_bjdata(const basic_json& j, detail::output_adapter<char> o, bool use_size,
                             bool use_type) {
    binary_writer<char>(o).write_ubjson(j, use_size, use_type, true, true);
}

// A BSON document is an object at the top, so any other kind of value makes the writer throw a
// type error, as does a key containing a NUL byte with an out-of-range error.
template <>
std::vector<std::uint8_t> basic_json<>::to_bson(const basic_json& j) {
    std::vector<std::uint8_t> result;
    to_bson(j, result);
    return result;
}
template <>
void basic_json<>::to_bson(const basic_json& j, detail::output_adapter<std::uint8_t> o) {
    binary_writer<std::uint8_t>(o).write_bson(j);
}
template <>
void basic_json<>::to_bson(const basic_json& j, detail::output_adapter<char> o) {
    binary_writer<char>(o).write_bson(j);
}

}  // namespace nlohmann

// The JSON tree's readers of the library's old span adapter (see
// json_instantiation.h): each does what the library's own body does, defined
// here once as the specialization the header declares.
#include "base/json_instantiation.h"

#include <utility>

namespace nlohmann {
namespace {

// The tree read from `i` in the binary `format`, or a discarded value when
// it isn't one and exceptions aren't allowed; `extra` are the format's own
// options (CBOR's tag handler).
template <class... Extra>
basic_json<> readBinary(detail::span_input_adapter&& i, detail::input_format_t format, bool strict,
                        bool allow_exceptions, Extra... extra) {
    basic_json<> result;
    detail::json_sax_dom_parser<basic_json<>> sdp(result, allow_exceptions);
    auto ia = i.get();
    const bool res = detail::binary_reader<basic_json<>, decltype(ia)>(std::move(ia), format)
                         .sax_parse(format, &sdp, strict, extra...);
    return res ? result : basic_json<>(detail::value_t::discarded);
}

}  // namespace

template <>
basic_json<> basic_json<>::from_cbor(detail::span_input_adapter&& i, bool strict, bool allow_exceptions,
                                     cbor_tag_handler_t tag_handler) {
    return readBinary(std::move(i), input_format_t::cbor, strict, allow_exceptions, tag_handler);
}
template <>
basic_json<> basic_json<>::from_msgpack(detail::span_input_adapter&& i, bool strict, bool allow_exceptions) {
    return readBinary(std::move(i), input_format_t::msgpack, strict, allow_exceptions);
}
template <>
basic_json<> basic_json<>::from_ubjson(detail::span_input_adapter&& i, bool strict, bool allow_exceptions) {
    return readBinary(std::move(i), input_format_t::ubjson, strict, allow_exceptions);
}
template <>
basic_json<> basic_json<>::from_bson(detail::span_input_adapter&& i, bool strict, bool allow_exceptions) {
    return readBinary(std::move(i), input_format_t::bson, strict, allow_exceptions);
}

template <>
basic_json<> basic_json<>::parse(detail::span_input_adapter&& i, parser_callback_t cb, bool allow_exceptions,
                                 bool ignore_comments) {
    basic_json result;
    parser(i.get(), cb, allow_exceptions, ignore_comments).parse(true, result);
    return result;
}
template <>
bool basic_json<>::accept(detail::span_input_adapter&& i, bool ignore_comments) {
    return parser(i.get(), nullptr, false, ignore_comments).accept(true);
}

}  // namespace nlohmann

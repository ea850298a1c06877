// The JSON tree's readers of text (see json_instantiation.h): each does what
// the library's own body does, defined here once as the specialization the
// header declares, so that the reader and its lexer are compiled in this
// source only.
#include "base/json_instantiation.h"

#include <utility>

namespace nlohmann {

// Defines parse and accept for an input passed as one argument. The first template <> is for the
// class and the second for the member template. The parameter's && collapses with Input: an lvalue
// reference type stays an lvalue reference and a plain type becomes an rvalue reference, and
// forward<Input> hands the adapter the same kind. Passing true makes the parser demand the end of
// the input after the value, so "1 2" is refused. With exceptions off, parse returns a discarded
// value for bad text; accept turns them off itself and answers false.
#define CORVANE_JSON_TEXT_READER(Input)                                                                       \
    template <>                                                                                                 \
    template <>                                                                                                 \
    basic_json<> basic_json<>::parse<Input>(std::type_identity_t<Input> && i, const parser_callback_t cb,        \
                                            const bool allow_exceptions, const bool ignore_comments) {          \
        basic_json result;                                                                                      \
        parser(detail::input_adapter(std::forward<Input>(i)), cb, allow_exceptions, ignore_comments)            \
            .parse(true, result);                                                                               \
        return result;                                                                                          \
    }                                                                                                           \
    template <>                                                                                                 \
    template <>                                                                                                 \
    bool basic_json<>::accept<Input>(std::type_identity_t<Input> && i, const bool ignore_comments) {            \
        return parser(detail::input_adapter(std::forward<Input>(i)), nullptr, false, ignore_comments)           \
            .accept(true);                                                                                      \
    }
// The same pair for a half-open range, first up to but not including last. The iterators arrive by
// value and are moved into the adapter, which reads through them while the parser runs, so what
// they point at must stay alive and unchanged until the call returns.
#define CORVANE_JSON_RANGE_READER(Iterator)                                                                   \
    template <>                                                                                                 \
    template <>                                                                                                 \
    basic_json<> basic_json<>::parse<Iterator>(Iterator first, Iterator last, const parser_callback_t cb,       \
                                               const bool allow_exceptions, const bool ignore_comments) {       \
        basic_json result;                                                                                      \
        parser(detail::input_adapter(std::move(first), std::move(last)), cb, allow_exceptions, ignore_comments) \
            .parse(true, result);                                                                               \
        return result;                                                                                          \
    }                                                                                                           \
    template <>                                                                                                 \
    template <>                                                                                                 \
    bool basic_json<>::accept<Iterator>(Iterator first, Iterator last, const bool ignore_comments) {            \
        return parser(detail::input_adapter(std::move(first), std::move(last)), nullptr, false, ignore_comments) \
            .accept(true);                                                                                      \
    }

// The list macro comes from the header and receives the two macros above as its arguments. A
// specialization must be declared before the first use that would instantiate it, so the header's
// declarations and these definitions have to name the same types.
CORVANE_JSON_TEXT_READERS(CORVANE_JSON_TEXT_READER, CORVANE_JSON_RANGE_READER)

}  // namespace nlohmann

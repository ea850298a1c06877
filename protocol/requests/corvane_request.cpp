#include "protocol/requests/corvane_request.h"

#include <array>
#include <utility>

namespace corvane {

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Case>
Json encodeArguments(const Case& value) {
    ObjectWriter writer;
    std::apply([&](const auto&... argument) { (writer.set(argument.label, value.*(argument.member)), ...); },
               Case::arguments());
    return writer.take();
}

template <class Case, class T>
void readArgument(const ObjectReader& reader, const requests::Argument<Case, T>& argument,
                  Case& value) {
    if constexpr (IsOptional<T>::value) {
        value.*(argument.member) = reader.optional<typename T::value_type>(argument.label);
    } else {
        value.*(argument.member) = reader.required<T>(argument.label);
    }
}

template <class Case>
CorvaneRequest::Cases decodeArguments(const Json& json, const CodingPath& path) {
    const ObjectReader reader(json, path);
    Case value{};
    std::apply([&](const auto&... argument) { (readArgument(reader, argument, value), ...); },
               Case::arguments());
    return CorvaneRequest::Cases(std::in_place_type<Case>, std::move(value));
}

// One row per case: its wire name and its reader. Writing goes through the
// same per-case argument lists, so both directions come from one declaration.
struct CaseCodec {
    std::string_view name;
    CorvaneRequest::Cases (*decode)(const Json&, const CodingPath&);
};

template <std::size_t... I>
constexpr auto makeCaseTable(std::index_sequence<I...>) {
    return std::array<CaseCodec, sizeof...(I)>{
        CaseCodec{std::variant_alternative_t<I, CorvaneRequest::Cases>::caseName,
                  &decodeArguments<std::variant_alternative_t<I, CorvaneRequest::Cases>>}...};
}

constexpr auto kCaseTable = makeCaseTable(std::make_index_sequence<CorvaneRequest::caseCount>{});

template <std::size_t... I>
constexpr auto makeCaseNames(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{kCaseTable[I].name...};
}

constexpr auto kCaseNames = makeCaseNames(std::make_index_sequence<CorvaneRequest::caseCount>{});

constexpr bool caseNamesAreDistinct() {
    for (std::size_t i = 0; i < kCaseNames.size(); ++i)
        for (std::size_t k = i + 1; k < kCaseNames.size(); ++k)
            if (kCaseNames[i] == kCaseNames[k]) return false;
    return true;
}

static_assert(CorvaneRequest::caseCount == 86, "the protocol has 86 request cases");
static_assert(caseNamesAreDistinct(), "every request case needs its own name");

const CaseCodec* findCase(std::string_view name) {
    for (const auto& row : kCaseTable)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

std::string_view CorvaneRequest::caseName() const {
    return std::visit([](const auto& value) { return std::decay_t<decltype(value)>::caseName; },
                      cases_);
}

std::span<const std::string_view> CorvaneRequest::caseNames() { return kCaseNames; }

Json CorvaneRequest::toJSON() const {
    return std::visit(
        [](const auto& value) {
            Json object = Json::object();
            object[std::string(std::decay_t<decltype(value)>::caseName)] = encodeArguments(value);
            return object;
        },
        cases_);
}

CorvaneRequest CorvaneRequest::fromJSON(const Json& json, const CodingPath& path) {
    if (!json.is_object()) throw DecodingError::typeMismatch(path, "an object", json);

    // Members whose names are no case names are dropped; exactly one must remain.
    const CaseCodec* selected = nullptr;
    const Json* arguments = nullptr;
    std::size_t found = 0;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (const CaseCodec* row = findCase(it.key())) {
            ++found;
            selected = row;
            arguments = &it.value();
        }
    }
    if (found != 1)
        throw DecodingError(DecodingError::Kind::typeMismatch, path,
                            std::string(kInvalidNumberOfKeysDescription));

    const CodingPath argumentsPath = path.key(selected->name);
    // Also a case without arguments must carry an object; null is no exception.
    if (!arguments->is_object()) throw DecodingError::typeMismatch(argumentsPath, "an object", *arguments);
    return CorvaneRequest(selected->decode(*arguments, argumentsPath));
}

}  // namespace corvane

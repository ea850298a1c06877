#include "protocol/requests/corvane_request.h"

#include <stdexcept>

#include "base/json_coding.h"

namespace corvane {

namespace {

// What the request needs of a case's record, with the record's type erased:
// one small function of each kind per record type, not per case, so the cost
// of the table grows with the number of records alone.
template <class Arguments>
std::shared_ptr<const void> decodeArguments(const Json& json, const CodingPath& path) {
    return detail::shareArguments(Arguments::fromJSON(json, path));
}

template <class Arguments>
Json encodeArguments(const void* arguments) {
    return static_cast<const Arguments*>(arguments)->toJSON();
}

template <class Arguments>
bool equalArguments(const void* a, const void* b) {
    return *static_cast<const Arguments*>(a) == *static_cast<const Arguments*>(b);
}

// One row per case, indexed by kind.
struct CaseCodec {
    std::string_view name;
    std::shared_ptr<const void> (*decode)(const Json&, const CodingPath&);
    Json (*encode)(const void*);
    bool (*equal)(const void*, const void*);
};

constexpr CaseCodec kCaseTable[] = {
#define CORVANE_REQUEST_CASE_CODEC(name, Arguments)                                      \
    {#name, &decodeArguments<requests::Arguments>, &encodeArguments<requests::Arguments>, \
     &equalArguments<requests::Arguments>},
    CORVANE_REQUEST_CASES(CORVANE_REQUEST_CASE_CODEC)
#undef CORVANE_REQUEST_CASE_CODEC
};

static_assert(std::size(kCaseTable) == kRequestKindCount);
static_assert(kRequestKindCount == 86, "the protocol has 86 request cases");

constexpr bool caseNamesAreDistinct() {
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        for (std::size_t k = i + 1; k < kRequestKindCount; ++k)
            if (kCaseTable[i].name == kCaseTable[k].name) return false;
    return true;
}
static_assert(caseNamesAreDistinct(), "every request case needs its own name");

const CaseCodec& codecOf(RequestKind kind) { return kCaseTable[static_cast<std::size_t>(kind)]; }

std::optional<RequestKind> kindNamed(std::string_view name) {
    for (std::size_t i = 0; i < kRequestKindCount; ++i)
        if (kCaseTable[i].name == name) return static_cast<RequestKind>(i);
    return std::nullopt;
}

}  // namespace

void CorvaneRequest::throwNotTheCase(RequestKind asked) const {
    throw std::logic_error("The request is the case \"" + std::string(caseName()) + "\", not \"" +
                           std::string(corvane::caseName(asked)) +
                           "\"; read the arguments under the request's own kind.");
}

Json CorvaneRequest::toJSON() const {
    Json object = Json::object();
    const CaseCodec& codec = codecOf(kind_);
    object[std::string(codec.name)] = codec.encode(arguments_.get());
    return object;
}

CorvaneRequest CorvaneRequest::fromJSON(const Json& json, const CodingPath& path) {
    if (!json.is_object()) throw DecodingError::typeMismatch(path, "an object", json);

    // Members whose names are no case names are dropped; exactly one must remain.
    std::optional<RequestKind> selected;
    const Json* arguments = nullptr;
    std::size_t found = 0;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (const auto kind = kindNamed(it.key())) {
            ++found;
            selected = kind;
            arguments = &it.value();
        }
    }
    if (found != 1)
        throw DecodingError(DecodingError::Kind::typeMismatch, path,
                            std::string(kInvalidNumberOfKeysDescription));

    const CodingPath argumentsPath = path.key(corvane::caseName(*selected));
    // Also a case without arguments must carry an object; null is no exception.
    if (!arguments->is_object()) throw DecodingError::typeMismatch(argumentsPath, "an object", *arguments);
    return CorvaneRequest(*selected, codecOf(*selected).decode(*arguments, argumentsPath));
}

bool operator==(const CorvaneRequest& a, const CorvaneRequest& b) {
    if (a.kind_ != b.kind_) return false;
    return a.arguments_ == b.arguments_ ||
           codecOf(a.kind_).equal(a.arguments_.get(), b.arguments_.get());
}

}  // namespace corvane

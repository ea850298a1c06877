#include "app/foundation/vm_states_reader.h"

#include <exception>
#include <utility>

#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {

namespace {

// The reply as the service writes it: compact, its one key, the summaries.
constexpr std::string_view kHead = R"({"vms":[)";
constexpr std::string_view kTail = "]}";
// A summary nested deeper is left to the whole reading, which judges the
// nesting of the reply as a whole (a summary's own is a few levels).
constexpr std::size_t kDeepestSummary = 64;
constexpr std::size_t kNone = std::string_view::npos;

// One past the object that starts at `from` (its '{'), or kNone when the text
// ends first or nests deeper than kDeepestSummary. Only the brackets outside
// strings count; whether the object is well-formed JSON its decoding decides.
std::size_t objectEnd(std::string_view text, std::size_t from)
{
    std::size_t depth = 0;
    for (std::size_t at = from; at < text.size(); ++at) {
        switch (text[at]) {
        case '"':
            // To the closing quote; an escape takes the character after it.
            for (at = text.find_first_of("\"\\", at + 1); at != kNone && text[at] == '\\';
                 at = text.find_first_of("\"\\", at + 2)) {
            }
            if (at == kNone) return kNone;
            break;
        case '{':
        case '[':
            if (++depth > kDeepestSummary) return kNone;
            break;
        case '}':
        case ']':
            if (--depth == 0) return at + 1;
            break;
        default:
            break;
        }
    }
    return kNone;
}

std::optional<UUID> summaryID(const VMSummaryPayload& summary) { return UUID::parse(summary.id); }

runtime::VMRuntimeState summaryState(const VMSummaryPayload& summary)
{
    return runtime::runtimeStateFromText(summary.state).value_or(runtime::VMRuntimeState::stopped);
}

}  // namespace

VMStatesReader::States VMStatesReader::read(std::string_view bytes)
{
    // An unchanged reply (an idle library's) reads as it did.
    if (!lastBytes_.empty() && bytes == lastBytes_) {
        decoded_ = 0;
        return lastStates_;
    }
    std::optional<States> states = readBySummary(bytes);
    if (!states) {
        known_.clear();
        states = readWhole(bytes);
    }
    lastBytes_.assign(bytes);
    lastStates_ = *states;
    return std::move(*states);
}

std::optional<VMStatesReader::States> VMStatesReader::readBySummary(std::string_view bytes)
{
    if (bytes.size() > kMaxJSONDocumentBytes || !bytes.starts_with(kHead) || !bytes.ends_with(kTail) ||
        bytes.size() < kHead.size() + kTail.size())
        return std::nullopt;
    const std::size_t end = bytes.size() - kTail.size();
    decltype(known_) seen;
    States states;
    std::size_t decoded = 0;
    for (std::size_t at = kHead.size(); at < end;) {
        if (at != kHead.size()) {
            if (bytes[at] != ',') return std::nullopt;
            ++at;
        }
        if (at >= end || bytes[at] != '{') return std::nullopt;
        const std::size_t after = objectEnd(bytes, at);
        if (after == kNone || after > end) return std::nullopt;
        const std::string_view text = bytes.substr(at, after - at);
        Summary summary;
        if (const auto known = known_.find(text); known != known_.end()) {
            summary = known->second;
        } else {
            try {
                const auto payload = decodeJSON<VMSummaryPayload>(text);
                summary = {summaryID(payload), summaryState(payload)};
            } catch (const std::exception&) {
                return std::nullopt;
            }
            ++decoded;
        }
        if (summary.id) states[*summary.id] = summary.state;
        seen.emplace(std::string(text), summary);
        at = after;
    }
    known_ = std::move(seen);
    decoded_ = decoded;
    return states;
}

VMStatesReader::States VMStatesReader::readWhole(std::string_view bytes)
{
    const auto payload = decodeJSON<VMListPayload>(bytes);
    States states;
    for (const auto& summary : payload.vms)
        if (const auto id = summaryID(summary)) states[*id] = summaryState(summary);
    decoded_ = payload.vms.size();
    return states;
}

}  // namespace corvane::app

#include "agents/macos/server/request_head.h"

#include <array>
#include <vector>

#include "agents/common/text_util.h"
#include "base/utf8.h"

namespace corvane::macagent {

namespace {

constexpr std::array<std::pair<std::string_view, HTTPMethod>, 7> kMethods{{
    {"GET", HTTPMethod::get},
    {"POST", HTTPMethod::post},
    {"PUT", HTTPMethod::put},
    {"DELETE", HTTPMethod::del},
    {"PATCH", HTTPMethod::patch},
    {"HEAD", HTTPMethod::head},
    {"OPTIONS", HTTPMethod::options},
}};

// Pieces between separators, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Splits at the first separator after any leading ones: the leading
// separators are dropped, the first part runs to the next separator and the
// second part is everything after it. None when nothing is left; the second
// part is none when there is no separator after the first or nothing after it.
std::optional<std::pair<std::string_view, std::optional<std::string_view>>> splitOnce(std::string_view text, char separator)
{
    const auto start = text.find_first_not_of(separator);
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return std::pair{text, std::optional<std::string_view>()};
    const auto rest = text.substr(at + 1);
    return std::pair{text.substr(0, at), rest.empty() ? std::optional<std::string_view>() : std::optional(rest)};
}

std::string_view trimBlanksAndTabs(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<HTTPMethod> methodNamed(std::string_view name)
{
    for (const auto& [text, method] : kMethods)
        if (text == name) return method;
    return std::nullopt;
}

HTTPRequestHead HTTPRequestHead::parse(std::string_view bytes)
{
    const std::string text = repairedUTF8(bytes);
    std::vector<std::string_view> lines;
    {
        std::string_view rest = text;
        for (;;) {
            const auto end = rest.find("\r\n");
            if (end == std::string_view::npos) {
                lines.push_back(rest);
                break;
            }
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 2);
        }
    }
    const std::string_view requestLine = lines.empty() ? std::string_view() : lines.front();
    const auto pieces = splitDroppingEmpty(requestLine, ' ');
    if (pieces.size() < 3) throw HTTPCodecError::invalidFormat("Invalid request line: " + std::string(requestLine));
    HTTPRequestHead head;
    const auto method = methodNamed(pieces[0]);
    if (!method) throw HTTPCodecError::invalidFormat("Unsupported method: " + std::string(pieces[0]));
    head.method = *method;

    const auto target = splitOnce(pieces[1], '?');
    if (!target) throw HTTPCodecError::invalidFormat("Invalid request target: " + std::string(pieces[1]));
    head.path = std::string(target->first);
    if (target->second) {
        for (const auto piece : splitDroppingEmpty(*target->second, '&')) {
            const auto pair = splitOnce(piece, '=');
            if (!pair || !pair->second) continue;
            const std::string key(pair->first);
            if (auto value = agent::percentDecode(*pair->second)) {
                head.query[key] = std::move(*value);
            } else {
                head.query.erase(key);
            }
        }
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto pair = splitOnce(lines[i], ':');
        if (!pair || !pair->second) continue;
        head.headers[agent::toLower(trimBlanksAndTabs(pair->first))] = std::string(trimBlanksAndTabs(*pair->second));
    }
    return head;
}

HTTPRequestHead HTTPRequestHead::read(int fd) { return parse(agent::readResponseHead(fd)); }

std::int64_t contentLength(const std::map<std::string, std::string>& headers)
{
    const auto it = headers.find("content-length");
    if (it == headers.end()) return 0;
    std::int64_t value = 0;
    return agent::parseSignedDecimal(it->second, value) ? value : 0;
}

}  // namespace corvane::macagent

// `corvane-pasteboard`, the other applications of a user session, on the
// session's general pasteboard ($HOME/.corvane/pasteboard/general):
//   copy <type>=<file>...   clears the pasteboard, then sets each type
//   get <type>              writes the type's data; exit 1 when there is none
//   types                   one type per line
//   count                   the change count
//   clear                   clears the pasteboard
// An error is one line on standard error and exit status 1.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/pasteboard/session_pasteboard.h"

using corvane::pasteboard::SessionPasteboard;

namespace {

int usage()
{
    std::fputs("usage: corvane-pasteboard copy <type>=<file>... | get <type> | types | count | clear\n", stderr);
    return 1;
}

int run(const std::vector<std::string>& args)
{
    if (args.empty()) return usage();
    auto board = SessionPasteboard::general();
    const auto& verb = args[0];
    if (verb == "copy" && args.size() >= 2) {
        std::vector<std::pair<std::string, std::string>> items;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const auto equals = args[i].find('=');
            if (equals == std::string::npos || equals == 0) {
                std::fprintf(stderr, "Give each item as <type>=<file>, not \"%s\".\n", args[i].c_str());
                return 1;
            }
            items.emplace_back(args[i].substr(0, equals),
                               corvane::platform::readFile(args[i].substr(equals + 1)));
        }
        board.clearContents();
        for (const auto& [type, data] : items) board.setData(type, data);
        return 0;
    }
    if (verb == "get" && args.size() == 2) {
        const auto data = board.data(args[1]);
        if (!data) return 1;
        std::fwrite(data->data(), 1, data->size(), stdout);
        return 0;
    }
    if (verb == "types" && args.size() == 1) {
        for (const auto& type : board.types()) std::printf("%s\n", type.c_str());
        return 0;
    }
    if (verb == "count" && args.size() == 1) {
        std::printf("%lld\n", static_cast<long long>(board.changeCount()));
        return 0;
    }
    if (verb == "clear" && args.size() == 1) {
        board.clearContents();
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

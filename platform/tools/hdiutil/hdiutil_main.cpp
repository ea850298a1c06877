// Stand-in for the system's disc-image tool. It offers the one verb Corvane
// runs, `hdiutil makehybrid` with the options of make_hybrid.h. Exit status 0
// with nothing printed on success; otherwise 1 with one line on standard error.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/tools/hdiutil/make_hybrid.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments[0] != "makehybrid") {
        std::fprintf(stderr, "hdiutil: unknown verb %s; only makehybrid is available.\n",
                     arguments.empty() ? "(none)" : arguments[0].c_str());
        return 1;
    }
    try {
        arguments.erase(arguments.begin());
        corvane::tools::makeHybrid(corvane::tools::parseMakeHybridArguments(arguments));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hdiutil: makehybrid failed: %s\n", error.what());
        return 1;
    }
    return 0;
}

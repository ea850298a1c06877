// The NVRAM mode of the service on its own, so that tests run it as the
// real child process it is.
#include <string>
#include <vector>

#include "service/dispatch/nvram_op.h"

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return corvane::service::runNVRAMOpCommand(arguments);
}

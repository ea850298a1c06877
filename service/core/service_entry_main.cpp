// CorvaneService: the background control service and its small tool modes.
#include <string>
#include <vector>

#include "service/core/service_command.h"

int main(int argc, char** argv) {
    return corvane::service::serviceMain(std::vector<std::string>(argv, argv + argc));
}

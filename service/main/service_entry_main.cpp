// CorvaneService: the background control service and its small tool modes.
// Everything the program is made of is assembled in service_assembly.cpp.
#include <string>
#include <vector>

#include "service/main/service_assembly.h"

int main(int argc, char** argv) {
    return corvane::service::runCorvaneService(std::vector<std::string>(argv, argv + argc));
}

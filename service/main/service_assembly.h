// The CorvaneService program, assembled: the one place where every seam of
// the service's libraries is filled, in the order the service starts. The
// executable runs it, and the service's assembly test builds its server
// from exactly the same value.
#pragma once

#include <string>
#include <vector>

#include "service/core/control_server.h"

namespace corvane::service {

// Every seam of the control server of `CorvaneService serve`, filled from
// the code of this build. The value owns what it built (the dispatch table
// with every handler, and through it each server's handler state); a
// server made from it keeps that alive.
ControlServerSeams assembleServiceSeams();

// The program's entry: the NVRAM child and the self-test, which bypass the
// common command line; the serve mode's sweep of stale work folders; then
// the mode the arguments name, serving with assembleServiceSeams().
int runCorvaneService(const std::vector<std::string>& arguments);

}  // namespace corvane::service

// The runner's levelled log. One facility serves the runtime and the
// guest-agent parts below it; it is declared with those parts, so that a line
// of either reaches the same sink and, in the runner, the same standard error.
#pragma once

#include "runner/agentclient/runtime_log.h"

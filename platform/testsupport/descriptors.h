// What a running program holds open, as tests of what programs hand their
// children look at it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testing {

// The descriptors of process `pid` from 3 up that are not close-on-exec, so
// that a child it started without closing them first would get them: each
// as "<fd> -> <what it names>". Empty for a program whose every descriptor
// stays with it (or one that is gone).
std::vector<std::string> descriptorsKeptOnExec(pid_t pid);

}  // namespace corvane::testing

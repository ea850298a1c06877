// Detached threads with the names and stack sizes the runner's guest-agent
// parts give them (Linux keeps the first 15 bytes of a name).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvane::agent {

// Starts `body` on a detached thread; a stack size of 0 keeps the default.
// Throws std::system_error when no thread can be made.
void startDetachedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body);

}  // namespace corvane::agent

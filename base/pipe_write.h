// Writing into a pipe whose reader may be gone, without the signal.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace corvane {

// write(2) that never raises SIGPIPE: a reader that went away (a program
// that exits before reading its standard input) makes it fail with EPIPE,
// whatever the process does with the signal. SIGPIPE is blocked on this
// thread for the write, and the one the write raised is taken back before
// the mask is restored; one that was pending already is left alone.
ssize_t writeWithoutSIGPIPE(int fd, const void* data, std::size_t size);

}  // namespace corvane

// A display number for a test's own X server that no other test's server
// holds. Every test program runs in a network namespace of its own, where
// X's abstract socket names are its own too, so a server started with
// -displayfd there takes display 0 even while another program's server has
// it: it removes that server's socket file (/tmp/.X11-unix/X0) before it
// finds the display locked and ends, and clients of that server from any
// other namespace, which only reach it through that file, are refused.
// So each test's server is started on a number reserved here, held by a
// lock of this process for the server's life.
#pragma once

#include <optional>

#include "platform/foundation/unique_fd.h"

namespace corvane::testing {

struct ReservedDisplay {
    int number = -1;
    platform::UniqueFd lock;  // held while the display is the test's
};

// A number from 20 up whose lock of ours this process now holds and which no
// X server (ours or another's) has locked or has a socket file for; none when
// every number to 1019 is taken.
std::optional<ReservedDisplay> reserveDisplay();

}  // namespace corvane::testing

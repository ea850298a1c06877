// The network host as its program assembles it: the application object
// without a window (activation policy prohibited: no Dock icon, no menu
// bar), its delegate, and the main loop that runs until a termination
// request is accepted.
#pragma once

namespace corvane::networkhost {

// Runs the host on the calling (main) thread; the exit status, always 0.
int networkHostMain();

}  // namespace corvane::networkhost

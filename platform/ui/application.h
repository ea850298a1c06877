// The application model lives in platform/appmodel, so that programs without
// a window (the network host) use it without linking Qt; this name stays for
// the window layer's users.
#pragma once

#include "platform/appmodel/application.h"

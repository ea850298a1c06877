// Test hook of base/date.h: the clock Date::now() reads. Only tests include
// this header.
#pragma once

#include "base/date.h"

namespace corvane::date_testing {

// Date::now() answers what `clock` gives instead of the system's time,
// until nullptr puts the system's clock back. Process-wide.
void setClock(Date (*clock)());

}  // namespace corvane::date_testing

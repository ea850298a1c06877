// The library's placement of new bundles lives with the service core, where
// the images library's template workshop uses it too.
#pragma once

#include "service/core/placement.h"

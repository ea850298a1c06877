// Files that arrive in the guest: made exclusively, never replacing
// anything that is already there.
#pragma once

#include <string>

namespace corvane::agent {

// Creates `name` in the open folder `dirFD` exclusively, or its first free
// variant "stem (N).ext"; never follows a link. The descriptor and the name
// used; throws SystemError ("no free file name" after 9,999 tries).
struct CreatedFile {
    int fd;
    std::string name;
};
CreatedFile createNonClobbering(int dirFD, const std::string& name);

}  // namespace corvane::agent

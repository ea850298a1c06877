// Making the runner's socket folder private before a socket is bound there:
// in the shared temporary folder another local user could have made the
// folder, or a symbolic link by that name, first.
#pragma once

#include <filesystem>

namespace corvane::provisioning {

// Creates the folder of platform::runSocketDirectory (mode 0700, with its
// parents) and checks through one descriptor that it is a directory, not a
// link, owned by this user, with no group or other permission bits (a too
// open mode of the user's own folder is tightened). Returns the folder.
// Throws the file system's error when it can't be created, else a POSIX
// EACCES error: "<path> isn't a private folder owned by you, so Corvane
// won't put its sockets there. Remove it and try again."
std::filesystem::path privateSocketDirectory();

// The same check of a given folder.
std::filesystem::path privateSocketDirectoryAt(const std::filesystem::path& folder);

}  // namespace corvane::provisioning

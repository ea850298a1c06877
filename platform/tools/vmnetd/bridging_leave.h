// Whether the fabric bridges a VM port to a host interface for a caller:
// root always; another user only where the machine's administrator allows
// that interface (netconfig's bridged-interfaces file) and only for a user
// one of whose VMs is set to be bridged to it. A frame written into such a
// port reaches the interface's segment, and the segment's frames reach the
// port, so a local user must never get one by asking alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvane::vmnetd {

// Why the user may not have a port bridged to the interface (one sentence
// saying who may allow it, or what to do); none when it may.
std::optional<std::string> bridgingRefusal(uid_t uid, const std::string& interface);

// Whether one of the user's VMs has a NIC set to be bridged to the
// interface: a bundle's config.json (<folder>/<name>.corvane/config.json)
// in one of the user's storage folders ("VMs" in the home folder, and the
// folders of "Library/Application Support/Corvane/locations.json" there).
// Read as the user would read it (the file system's ids the user's), no
// link followed anywhere on the way, only files the user owns, each
// bounded, so a user's files can neither point the daemon at another's nor
// make it read without end.
bool userHasVMBridgedTo(uid_t uid, const std::string& interface);

// The file system type of the mount holding an absolute path, by the
// longest mount point of a mount table (/proc/self/mountinfo's text) that
// contains it; empty when none does. A user may mount a FUSE file system
// (its own program answering every read, or never), so the daemon reads
// nothing of a user's that lies on one ("fuse", "fuseblk", "fuse.*").
std::string mountFilesystemType(const std::string& mountTable, const std::string& path);

}  // namespace corvane::vmnetd

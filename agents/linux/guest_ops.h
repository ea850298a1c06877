// Guest operations that several parts of the agent share: running guest
// programs, the user database, the active graphical session, working under
// a user's file-system identity, and the mount table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "agents/common/guest_ops.h"

namespace corvane::agent {

// gid first, then the ids of every /etc/group entry listing the account of
// uid, in file order, without gid again.
std::vector<int> supplementaryGroups(int uid, int gid);

// The user of the first active wayland or x11 session loginctl lists.
std::optional<GuestUser> activeGraphicalUser();
// The agent's environment, completed so a program reaches that user's
// graphical session.
std::vector<std::string> sessionEnvironment(const std::optional<GuestUser>& user);
// The agent's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Runs `work` with the file-system identity of uid/gid and the given groups,
// on a thread of its own that is discarded afterwards, so the rest of the
// agent keeps its root identity (glibc's setgroups would change every
// thread, so the raw system calls are used). Runs `work` directly when the
// agent is not root or uid is 0. Exceptions of `work` pass through; failing
// to take on the identity throws SystemError.
void asUser(int uid, int gid, const std::vector<int>& groups, const std::function<void()>& work);

// Decodes a field of the mount table (a backslash and three octal digits,
// the first 0-3, stand for one byte).
std::string unescapeMountField(std::string_view field);
// Whether the guest path is a mount point in the guest's mount table.
bool isMounted(std::string_view guestPath);
// Creates /run/corvane (mode 0755); errors are ignored.
void ensureRunDir();
inline constexpr std::string_view kRunDir = "/run/corvane";

}  // namespace corvane::agent

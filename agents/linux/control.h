// The local control socket /run/corvane/agent.sock, through which guest
// users offer files to the host, and the send tool that talks to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/common/conn.h"
#include "agents/linux/files_service.h"
#include "agents/linux/logger.h"
#include "agents/linux/push_server.h"

namespace corvane::agent {

inline constexpr std::string_view kControlSocket = "/run/corvane/agent.sock";

// Serves until `stop` fires (the listener is then closed). Runs on the
// calling task.
void serveControl(const std::string& guestSocketPath, FilesService& files, PushServer& push, Logger& log,
                  const StopSignal& stop);
void handleControl(Conn& conn, FilesService& files, PushServer& push, Logger& log);
// The peer's uid and gid; none for root; 65534 when unreadable.
std::optional<Requester> peerRequester(const Conn& conn);

// The send tool: exit 0 when something was queued, 1 when nothing was or the
// agent could not be asked, 2 for a usage error or a missing file.
int sendFiles(const std::vector<std::string>& arguments);

}  // namespace corvane::agent

// The driver's side of the UI session: the registered programs' sockets, one
// request to one of them, and a distributed notification to all.
#include "platform/uisession/ui_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/uisession/ui_session_state.h"

namespace corvane::uisession {

using Json = nlohmann::json;
using namespace line_transport;

// Finds the sockets of registered programs and talks to them, one JSON line each way per
// connection. The directory scan yields pid and path pairs, and a request then connects to one
// path, sends its line and waits for the reply. A notification goes through the same two steps for
// each socket in turn, but reaches the calling process through its main queue instead. The
// notification setting stands apart: it is read from a file at each call, and a missing or
// malformed file counts as allowed.
bool notificationsAllowed()
{
    const auto text = platform::tryReadFile(sessionDirectory() / "settings.json", 1 << 16);
    if (!text) return true;
    // With exceptions turned off, text that doesn't parse gives a discarded value, which fails the
    // object check below.
    const auto settings = Json::parse(*text, nullptr, false);
    if (!settings.is_object()) return true;
    const auto it = settings.find("notificationsAllowed");
    // Only a boolean false forbids notifications; a text "false" or a 0 leaves them allowed.
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<std::pair<pid_t, std::filesystem::path>> registeredSockets()
{
    std::vector<std::pair<pid_t, std::filesystem::path>> sockets;
    for (const auto& folder : {sessionDirectory(), fallbackSocketDirectory()}) {
        // With an error code, a folder that doesn't exist gives an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const auto name = entry.path().filename().string();
            if (!name.ends_with(".sock")) continue;
            const auto stem = name.substr(0, name.size() - 5);
            // "123.sock" passes with the stem "123"; ".sock" and "a1.sock" are skipped.
            if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
            sockets.emplace_back(static_cast<pid_t>(std::stol(stem)), entry.path());
        }
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

Json sendRequest(const std::filesystem::path& socket, const Json& request)
{
    const auto address = unixAddress(socket);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw platform::Error::posix(errno, "A socket couldn't be made.");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw platform::Error::posix(errno, fmt::format("The program at \"{}\" can't be reached; it may have ended.", socket.string()));
    // dump() escapes line feeds inside texts, so the one added here is the only one and ends the
    // request.
    if (!sendLine(fd.get(), request.dump() + "\n"))
        throw platform::Error::posix(EPIPE, "The program ended before it read the request.");
    std::string buffer;
    const auto line = readLine(fd.get(), buffer);
    if (!line) throw platform::Error::posix(ECONNRESET, "The program ended before it answered.");
    const auto reply = Json::parse(*line, nullptr, false);
    if (!reply.is_object()) throw DriverError("The program's answer isn't a JSON object.");
    // A success without a result reads as null.
    if (reply.value("ok", false)) return reply.contains("result") ? reply["result"] : Json(nullptr);
    throw DriverError(reply.value("error", std::string("The program refused the request.")));
}

void postDistributedNotification(std::string_view name)
{
    for (const auto& [pid, socket] : registeredSockets()) {
        if (pid == ::getpid()) {
            // This program's own observers: its socket would wait for the main queue.
            dispatch::Queue::main().post([name = std::string(name)] { Session::shared().deliverDistributedNotification(name); });
            continue;
        }
        try {
            sendRequest(socket, Json{{"command", "notify"}, {"name", name}});
        } catch (const std::exception&) {
            // A stale socket of a program that ended: nobody to tell.
        }
    }
}

}  // namespace corvane::uisession

#include "platform/uisession/ui_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/login_items.h"
#include "platform/notifications/notifications.h"
#include "platform/ui/models/workspace.h"
#include "platform/uisession/ui_session_state.h"

namespace corvane::uisession {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::filesystem::path fallbackSocketDirectory()
{
    return platform::systemPath(fmt::format("/private/tmp/corvane-{}/uisession", ::getuid()));
}

sockaddr_un unixAddress(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        throw platform::Error::posix(ENAMETOOLONG, fmt::format("The UI session socket path \"{}\" is too long.", path.string()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool sendLine(int fd, const std::string& line)
{
    std::size_t sent = 0;
    while (sent < line.size()) {
        const auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from the descriptor; none at the end of the stream.
std::optional<std::string> readLine(int fd, std::string& buffer)
{
    for (;;) {
        if (auto line = takeRequestLine(buffer)) return line;
        if (requestLineTooLong(buffer)) return std::nullopt;
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::filesystem::path socketPathFor(pid_t pid)
{
    auto path = sessionDirectory() / fmt::format("{}.sock", pid);
    if (path.native().size() > platform::kMaxUnixSocketPathBytes)
        path = fallbackSocketDirectory() / fmt::format("{}.sock", pid);
    return path;
}

void makePrivateDirectory(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw platform::FileError::fromErrno(ec.value(), folder, "create the UI session folder");
}

bool peerIsAllowed(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == 0 || credentials.uid == ::getuid();
}

// Answers one connection's requests, each run on the main queue.
void serveConnection(std::weak_ptr<Session::State> weak, platform::UniqueFd fd)
{
    std::string buffer;
    while (const auto line = readLine(fd.get(), buffer)) {
        Json reply;
        const auto parsed = readRequestLine(*line);
        if (!parsed) {
            reply = {{"ok", false}, {"error", "Send one JSON object per line."}};
        } else if (weak.expired()) {
            reply = {{"ok", false}, {"error", "The program is ending."}};
        } else {
            // The reply is written on the main queue, before anything the
            // request posted there runs: an answer or a menu item that ends
            // the program still reaches the driver.
            std::promise<bool> sent;
            auto future = sent.get_future();
            dispatch::Queue::main().post([request = *parsed, &sent, socket = fd.get()] {
                sent.set_value(sendLine(socket, answerRequest(request).dump() + "\n"));
            });
            if (!future.get()) return;
            continue;
        }
        if (!sendLine(fd.get(), reply.dump() + "\n")) return;
    }
}

void acceptLoop(std::weak_ptr<Session::State> weak, int listener)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        platform::UniqueFd connection(fd);
        if (!peerIsAllowed(fd)) continue;
        std::thread(serveConnection, weak, std::move(connection)).detach();
    }
}

}  // namespace

std::optional<std::string> takeRequestLine(std::string& buffer)
{
    const auto end = buffer.find('\n');
    if (end == std::string::npos) return std::nullopt;
    auto line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

bool requestLineTooLong(const std::string& buffer) { return buffer.size() > kMaxRequestBytes; }

std::optional<Json> readRequestLine(std::string_view line)
{
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return std::nullopt;
    return request;
}

Json answerRequest(const Json& request)
{
    try {
        return Json{{"ok", true}, {"result", Session::shared().handleRequest(request)}};
    } catch (const std::exception& error) {
        return Json{{"ok", false}, {"error", error.what()}};
    }
}

Session::Session() : state_(std::make_shared<State>()) {}

Session& Session::shared()
{
    static auto* session = new Session();
    return *session;
}

void Session::registerProgram(std::string bundleIdentifier)
{
    std::lock_guard guard(state_->mutex);
    if (state_->socket) return;
    const auto path = socketPathFor(::getpid());
    makePrivateDirectory(path.parent_path());
    makePrivateDirectory(sessionDirectory());
    const auto address = unixAddress(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw platform::Error::posix(errno, "The UI session socket couldn't be made.");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        throw platform::Error::posix(errno, fmt::format("The UI session socket \"{}\" couldn't be opened.", path.string()));
    ::chmod(path.c_str(), 0600);
    state_->bundleIdentifier = std::move(bundleIdentifier);
    state_->socket = path;
    const int listener = fd.get();
    state_->listener = std::move(fd);
    std::thread(acceptLoop, std::weak_ptr<State>(state_), listener).detach();

    // The layers below record into this session from now on.
    notifications::setNotificationBackend({
        .allowed = [] { return notificationsAllowed(); },
        .deliver = [](const notifications::NotificationRequest& request) {
            Session::shared().appendEvent("notification", Json{{"title", request.title}, {"body", request.body},
                                                               {"sound", request.sound}});
        },
    });
    ui::setWorkspaceRecorder({
        .reveal = [](const std::string& path) { Session::shared().appendEvent("reveal", Json{{"path", path}}); },
        .open = [](const std::string& path) { Session::shared().appendEvent("open", Json{{"path", path}}); },
        .setIcon =
            [](const std::string& path, const std::optional<std::vector<ui::IconRepresentation>>& icon) {
                Json sizes = Json::array();
                if (icon)
                    for (const auto& representation : *icon) sizes.push_back(representation.pixels);
                Session::shared().appendEvent("folderIcon", Json{{"path", path}, {"sizes", sizes}});
                return true;
            },
    });
    launchd::setSettingsRecorder(
        [](const std::string& page) { Session::shared().appendEvent("settings", Json{{"page", page}}); });
}

bool Session::isRegistered() const
{
    std::lock_guard guard(state_->mutex);
    return state_->socket.has_value();
}

std::optional<std::filesystem::path> Session::socketPath() const
{
    std::lock_guard guard(state_->mutex);
    return state_->socket;
}

void Session::setMenuBarExtra(std::function<MenuBarExtra()> provider) { state_->menu = std::move(provider); }

void Session::openWindow(WindowModel window)
{
    for (auto& open : state_->windows) {
        if (open.identifier == window.identifier) {
            open = std::move(window);
            return;
        }
    }
    state_->windows.push_back(std::move(window));
}

void Session::closeWindow(std::string_view identifier)
{
    std::erase_if(state_->windows, [&](const WindowModel& w) { return w.identifier == identifier; });
}

bool Session::isWindowOpen(std::string_view identifier) const
{
    for (const auto& window : state_->windows)
        if (window.identifier == identifier) return true;
    return false;
}

void Session::runModalAlert(ui::Alert alert, std::function<void(ui::ModalResponse)> completion)
{
    if (const auto& responder = ui::alertResponder()) {
        if (const auto title = responder(alert)) {
            if (const auto response = ui::responseForTitle(alert, *title)) {
                dispatch::Queue::main().post([completion = std::move(completion), response = *response] { completion(response); });
                return;
            }
        }
    }
    state_->alert = PendingAlert{std::move(alert), std::move(completion)};
}

void Session::runOpenPanel(OpenPanel panel, std::function<void(std::optional<std::vector<std::string>>)> completion)
{
    if (state_->panelResponder) {
        if (auto answer = state_->panelResponder(panel)) {
            dispatch::Queue::main().post([completion = std::move(completion), answer = std::move(*answer)] { completion(answer); });
            return;
        }
    }
    state_->panel = PendingPanel{std::move(panel), std::move(completion)};
}

void Session::setPanelResponder(PanelResponder responder) { state_->panelResponder = std::move(responder); }

void Session::appendEvent(std::string_view kind, Json fields)
{
    if (!fields.is_object()) fields = Json::object();
    fields["pid"] = ::getpid();
    fields["kind"] = kind;
    const auto file = eventsFilePath();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // One write of a whole line with O_APPEND: lines of several programs never mix.
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    const auto line = fields.dump() + "\n";
    [[maybe_unused]] const auto written = ::write(fd.get(), line.data(), line.size());
}

void Session::showAboutPanel(std::string name, std::string version)
{
    appendEvent("about", Json{{"name", std::move(name)}, {"version", std::move(version)}});
}

void Session::activateIgnoringOtherApps() { appendEvent("activate", Json::object()); }

void Session::observeDistributedNotification(std::string name, std::function<void()> observer)
{
    state_->observers.emplace(std::move(name), std::move(observer));
}

void Session::deliverDistributedNotification(std::string_view name)
{
    std::vector<std::function<void()>> matching;
    const auto [begin, end] = state_->observers.equal_range(name);
    for (auto it = begin; it != end; ++it) matching.push_back(it->second);
    for (const auto& observer : matching) observer();
}

void Session::resetForTesting()
{
    state_->menu = nullptr;
    state_->windows.clear();
    state_->alert.reset();
    state_->panel.reset();
    state_->panelResponder = nullptr;
    state_->observers.clear();
}

std::filesystem::path sessionDirectory() { return platform::homeDirectory() / ".corvane" / "uisession"; }

std::filesystem::path eventsFilePath() { return sessionDirectory() / "events.jsonl"; }

bool notificationsAllowed()
{
    const auto text = platform::tryReadFile(sessionDirectory() / "settings.json", 1 << 16);
    if (!text) return true;
    const auto settings = Json::parse(*text, nullptr, false);
    if (!settings.is_object()) return true;
    const auto it = settings.find("notificationsAllowed");
    return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<std::pair<pid_t, std::filesystem::path>> registeredSockets()
{
    std::vector<std::pair<pid_t, std::filesystem::path>> sockets;
    for (const auto& folder : {sessionDirectory(), fallbackSocketDirectory()}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const auto name = entry.path().filename().string();
            if (!name.ends_with(".sock")) continue;
            const auto stem = name.substr(0, name.size() - 5);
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
    if (!sendLine(fd.get(), request.dump() + "\n"))
        throw platform::Error::posix(EPIPE, "The program ended before it read the request.");
    std::string buffer;
    const auto line = readLine(fd.get(), buffer);
    if (!line) throw platform::Error::posix(ECONNRESET, "The program ended before it answered.");
    const auto reply = Json::parse(*line, nullptr, false);
    if (!reply.is_object()) throw DriverError("The program's answer isn't a JSON object.");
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

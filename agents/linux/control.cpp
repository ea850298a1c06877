/*
 * Takes file offers from guest users over a Unix socket and holds the client that makes them. A
 * connection sends paths one per line and ends with an empty line; absolute paths are checked
 * against the peer's uid and gid and handed to FilesService. The accepted ones are announced to
 * the host in a single push before their number goes back as "OK n". sendFiles is the other end:
 * it turns its arguments into absolute guest paths, sends them and derives its messages and exit
 * code from that number.
 */
#include "agents/linux/control.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/linux/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

namespace fs = std::filesystem;

std::optional<Requester> peerRequester(const Conn& conn) {
    const auto credentials = conn.peerCredentials();
    // Unreadable credentials must not become nullopt: that stands for root, and handleControl
    // skips the readability check for it.
    if (!credentials) return Requester{65534, 65534};
    if (credentials->uid == 0) return std::nullopt;
    return Requester{static_cast<int>(credentials->uid), static_cast<int>(credentials->gid)};
}

void serveControl(const std::string& guestSocketPath, FilesService& files, PushServer& push, Logger& log,
                  const StopSignal& stop) {
    const std::string folder = dirName(guestSocketPath);
    if (folder == kRunDir) {
        ensureRunDir();
    } else {
        std::error_code ec;
        fs::create_directories(guestSystem().hostPath(folder), ec);
    }
    const std::string path = guestSystem().hostPath(guestSocketPath);
    std::shared_ptr<Listener> listener;
    try {
        listener = listenUnix(path);
    } catch (const std::exception& e) {
        log.warn("[Control] cannot listen on {}: {}", guestSocketPath, e.what());
        return;
    }
    ::chmod(path.c_str(), 0666);
    // Closing the listener makes the accept below throw, which ends the loop. This thread shares
    // ownership of the listener but holds stop by reference, so stop has to outlive it.
    std::thread([listener, &stop] {
        stop.wait();
        listener->close();
    }).detach();
    log.info("[Control] corvane-send socket at {}", guestSocketPath);
    for (;;) {
        Accepted accepted;
        try {
            accepted = listener->accept();
        } catch (const std::exception&) {
            return;
        }
        // Each connection gets its own thread, so a slow sender does not hold up the others. The
        // threads are detached, so files, push and log have to outlive them.
        std::thread([conn = accepted.conn, &files, &push, &log] {
            handleControl(*conn, files, push, log);
            conn->close();
        }).detach();
    }
}

void handleControl(Conn& conn, FilesService& files, PushServer& push, Logger& log) {
    // One end time covers reading all the lines and writing the reply; further lines do not extend
    // it.
    conn.setDeadline(SteadyClock::now() + std::chrono::seconds(10));
    const auto requester = peerRequester(conn);
    BufferedReader reader(conn, 65536);
    std::vector<std::string> queued;
    try {
        for (;;) {
            std::string line;
            bool ended = false;
            for (;;) {
                const auto byte = reader.readByte();
                // A last line without its newline still counts: it is handled below before `ended`
                // leaves the loop.
                if (!byte) {
                    ended = true;
                    break;
                }
                if (*byte == '\n') break;
                line += *byte;
                // Past 1 MiB the exchange is cut short through the outer catch; paths queued
                // before that stay queued, and are still announced and counted.
                if (line.size() > (1u << 20)) throw std::runtime_error("line too long");
            }
            const std::string_view trimmed = trimSpace(line);
            if (trimmed.empty()) break;
            const std::string path = cleanPath(trimmed);
            // Relative paths are passed over without an error of their own; the sender only sees a
            // lower count.
            if (startsWith(path, "/")) {
                if (requester && !readableBy(path, requester->uid, requester->gid)) {
                    log.warn("[Control] refusing to queue {}: not readable by uid {}", path, requester->uid);
                } else if (files.queue(path, requester)) {
                    queued.push_back(path);
                }
            }
            if (ended) break;
        }
    } catch (const std::exception&) {
    }
    if (!queued.empty()) {
        push.push({{"type", "filesQueued"}, {"paths", queued}});
        log.info("[Control] queued {} file(s) for the host", queued.size());
    }
    // The sender may have hung up by now; the queue and the push stand either way.
    try {
        conn.write("OK " + std::to_string(queued.size()) + "\n");
    } catch (const std::exception&) {
    }
}

int sendFiles(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        std::fputs("usage: corvane-send <file> [<file> ...]\n", stderr);
        return 2;
    }
    const auto& system = guestSystem();
    std::vector<std::string> paths;
    // All arguments are checked before the agent is contacted, so a single missing file means that
    // nothing is sent.
    for (const auto& argument : arguments) {
        std::string path;
        if (startsWith(argument, "/")) {
            path = cleanPath(argument);
        } else {
            std::error_code ec;
            const fs::path current = fs::current_path(ec);
            std::optional<std::string> guest;
            if (!ec) guest = system.guestPathOf((current / argument).string());
            if (ec || !guest) {
                const std::string reason = ec ? ec.message() : "the current folder is outside the guest";
                std::fprintf(stderr, "corvane-send: %s: %s\n", argument.c_str(), reason.c_str());
                return 2;
            }
            path = *guest;
        }
        struct stat st{};
        if (::stat(system.hostPath(path).c_str(), &st) != 0) {
            std::fprintf(stderr, "corvane-send: no such file: %s\n", argument.c_str());
            return 2;
        }
        paths.push_back(path);
    }
    std::shared_ptr<Conn> conn;
    try {
        conn = dialUnix(system.hostPath(kControlSocket), std::chrono::seconds(5));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-send: can't reach the Corvane agent (%s). Is it running? systemctl status corvane-agent\n",
                     e.what());
        return 1;
    }
    std::string reply;
    try {
        conn->setDeadline(SteadyClock::now() + std::chrono::seconds(15));
        // The first newline ends the last path and the second is the empty line that ends the
        // request: /a and /b go out as "/a\n/b\n\n".
        conn->write(join(paths, "\n") + "\n\n");
        BufferedReader reader(*conn, 4096);
        while (const auto byte = reader.readByte()) {
            if (*byte == '\n') break;
            reply += *byte;
        }
    } catch (const std::exception&) {
    }
    const std::string trimmed(trimSpace(reply));
    std::optional<long long> count;
    // "OK 2" leaves "2" to parse; an empty or cut-off reply leaves count unset and exits with 1.
    if (startsWith(trimmed, "OK ")) count = parseInteger(trimmed.substr(3));
    if (!count || *count < 0) {
        std::fprintf(stderr, "corvane-send: unexpected reply from the agent: %s\n", quoteText(trimmed).c_str());
        return 1;
    }
    const auto sent = static_cast<long long>(paths.size());
    // With two paths sent and "OK 1" received, this reports 1 of 2 refused, and the exit code is
    // still 0.
    if (*count < sent)
        std::fprintf(stderr, "corvane-send: %lld of %lld item(s) refused (not readable by you, or not a regular file).\n",
                     sent - *count, sent);
    std::fprintf(stdout, "Queued %lld item(s) for the host.\n", *count);
    std::fflush(stdout);
    conn->close();
    return *count > 0 ? 0 : 1;
}

}  // namespace corvane::agent

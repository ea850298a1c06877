/*
 * Helpers that turn raw fuzzer bytes into what a target needs: files in a scratch folder, command
 * lines, socket requests and JSON documents. A promise that doesn't hold ends in fail(), which
 * aborts the process, so callers get no error codes to check. The scratch folder and the changed
 * environment are set up once per process and then shared by later inputs. JSON is drawn by a
 * small reader that consumes the input byte by byte, so the same bytes, keys and texts give the
 * same document.
 */
#include "platform/fuzzsupport/fuzz_support.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

namespace corvane::fuzzing {

namespace fs = std::filesystem;

// abort() runs no static destructors, so the scratch folder stays on disk after a failure.
void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The folder is a function-local static: the first call creates it and its `name` is the one used;
// later calls return the same folder whatever name they pass.
const fs::path& scratchFolder(std::string_view name) {
    struct Scratch {
        fs::path path;
        explicit Scratch(std::string_view name) {
            std::error_code error;
            const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
            std::string pattern = (base / ("corvane-" + std::string(name) + "-XXXXXX")).string();
            // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name
            // afterwards. It has to be a writable string for that.
            if (::mkdtemp(pattern.data()) == nullptr) fail("No scratch folder for the fuzzer.");
            path = pattern;
        }
        ~Scratch() {
            // The error is taken and dropped because this runs at process exit, where an exception
            // from a destructor would terminate the process.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Scratch scratch(name);
    return scratch.path;
}

void useOwnHome(std::string_view name) {
    // The static's initializer runs the lambda once, even when several threads arrive together.
    // Call this before code that reads HOME and remembers it.
    static const bool done = [&] {
        const fs::path& folder = scratchFolder(name);
        ::setenv("HOME", folder.c_str(), 1);
        ::setenv("CORVANE_SYSTEM_ROOT", folder.c_str(), 1);
        return true;
    }();
    (void)done;
}

void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("The fuzzer can't write its files.");
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With the flag present this doesn't return: exit() ends the process before fuzzing starts, and
// static destructors still run, so a scratch folder used by `write` is removed. The argument list
// itself is left unchanged.
int writeSeedsIfAsked(int* argc, char*** argv, const std::function<void(const fs::path&)>& write) {
    constexpr std::string_view kFlag = "-write_seeds=";
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = (*argv)[i];
        if (!arg.starts_with(kFlag)) continue;
        try {
            const fs::path folder(arg.substr(kFlag.size()));
            fs::create_directories(folder);
            write(folder);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "The seed corpus couldn't be written: %s\n", error.what());
            std::exit(1);
        }
        std::exit(0);
    }
    return 0;
}

int connectUnixSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < 200; ++i) {
        // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after
        // a failed connect. 200 attempts with 10 ms between them give the server about 2 s to
        // appear.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("The socket the fuzzer talks to doesn't answer.");
}

void sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that would kill the fuzzer.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string receiveAll(int fd) {
    // The limit holds for one recv, not for the whole reply. Running into it ends the loop just as
    // a close does, and what has arrived so far is returned.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

std::string agentExchange(const fs::path& socket, std::string_view request) {
    const int fd = connectUnixSocket(socket);
    const unsigned char sentinel[5] = {0xFF, 0x0a, 0x0b, 0x0c, 0x0d};
    // The length is passed explicitly since the array has no terminating NUL.
    sendAll(fd, std::string_view(reinterpret_cast<const char*>(sentinel), sizeof sentinel));
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    const std::string reply = receiveAll(fd);
    ::close(fd);
    if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("The agent answered with something that isn't a response.");
    if (!reply.empty() && reply.find("\r\n\r\n") == std::string::npos) fail("The agent's response has no whole head.");
    return reply;
}

// An entry of `kept` is compared as a plain text prefix of the relative path: "run" leaves out
// "run", "run/x" and also "runner". A root that can't be opened gives an empty set, and an error
// on the way ends the walk with the paths found so far.
std::set<std::string> pathsBelow(const fs::path& root, const std::set<std::string>& kept) {
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error) break;
        const std::string relative = fs::relative(it->path(), root, error).string();
        bool keep = false;
        for (const auto& prefix : kept) keep = keep || relative.starts_with(prefix);
        if (!keep) paths.insert(relative);
    }
    return paths;
}

// "a\0b" gives {"a", "b"}, "a\0" gives {"a"}, and a lone NUL gives one empty argument. Bytes
// beyond the last allowed argument are dropped.
std::vector<std::string> argumentsFrom(std::string_view bytes, std::size_t most) {
    std::vector<std::string> arguments;
    while (!bytes.empty() && arguments.size() < most) {
        const auto end = bytes.find('\0');
        arguments.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return arguments;
}

namespace {

// Draws a document's parts from the front of the bytes; zeros once they run out.
class DocumentDrawer {
public:
    // Keeps references to `keys` and `texts` and a view of the bytes, so the caller's objects must
    // outlive the drawer.
    DocumentDrawer(std::string_view bytes, const std::vector<std::string>& keys, const std::vector<std::string>& texts)
        : bytes_(bytes), keys_(keys), texts_(texts) {}

    nlohmann::json value(int depth) {
        // From depth 3 on, only the kinds 0 to 4 are possible, which contain no further value.
        // This bounds the recursion whatever the input says; drained bytes give kind 0, a null.
        const unsigned kind = next() % (depth >= 3 ? 5 : 9);
        switch (kind) {
        case 0: return nullptr;
        case 1: return next() % 2 == 1;
        case 2: {
            const unsigned low = next(), high = next();
            // Two bytes, low one first, read as a signed 16-bit number: 0xFE, 0xFF is -2. When the
            // next byte is a multiple of 4 it is scaled, here to -2000006, which takes larger
            // numbers past 32 bits.
            const auto number = static_cast<std::int64_t>(static_cast<std::int16_t>(low | high << 8));
            return next() % 4 == 0 ? number * 1000003 : number;
        }
        // Eighths from -16 to 15.875, which a double holds exactly: 0xFC is -4, so -0.5.
        case 3: return static_cast<double>(static_cast<std::int8_t>(next())) / 8.0;
        case 4: return text();
        case 5: return array(depth);
        case 6: return object(depth);
        case 7: return value(depth + 1).dump();
        default: return text();
        }
    }
    nlohmann::json array(int depth) {
        nlohmann::json list = nlohmann::json::array();
        for (unsigned count = next() % 4; count > 0; --count) list.push_back(value(depth + 1));
        return list;
    }
    nlohmann::json object(int depth) {
        nlohmann::json object = nlohmann::json::object();
        // Up to five members. A key drawn twice overwrites the earlier value, so the object can
        // end up smaller than the count.
        for (unsigned count = next() % 6; count > 0; --count) {
            const unsigned pick = next();
            // About one key in eight is a free text, so readers also meet unknown keys. With three
            // keys, a pick of 10 (10 % 8 = 2) takes keys_[1].
            std::string key = !keys_.empty() && pick % 8 != 0 ? keys_[pick % keys_.size()] : text();
            object[std::move(key)] = value(depth + 1);
        }
        return object;
    }

private:
    unsigned next() {
        if (bytes_.empty()) return 0;
        const auto byte = static_cast<unsigned char>(bytes_.front());
        bytes_.remove_prefix(1);
        return byte;
    }
    std::string text() {
        const unsigned pick = next();
        // An even pick takes a given text, its upper bits choosing which: 6 with two texts gives 3
        // % 2, the second one. An odd pick spells a text from the bytes.
        if (!texts_.empty() && pick % 2 == 0) return texts_[pick / 2 % texts_.size()];
        std::string made;
        // Up to 11 characters. Without the check for remaining bytes, a drained input would pad
        // the text with blanks.
        for (unsigned length = next() % 12; length > 0 && !bytes_.empty(); --length) {
            // The remainder lands between 0x20 and 0x7e, so no control characters arise: 0x41
            // becomes 0x61. The two-byte letter is added whole, which keeps the text valid UTF-8.
            const unsigned c = next();
            // Mostly printable ASCII, now and then a letter of two bytes.
            if (c < 0xf0) made += static_cast<char>(0x20 + c % 0x5f);
            else made += "\xc3\xa9";
        }
        return made;
    }

    std::string_view bytes_;
    const std::vector<std::string>& keys_;
    const std::vector<std::string>& texts_;
};

}  // namespace

nlohmann::json jsonTreeFrom(std::string_view bytes, const std::vector<std::string>& keys,
                            const std::vector<std::string>& texts, char top) {
    // A small document is drawn from the first bytes: what a reader does with
    // more of the same costs every run and finds little more.
    DocumentDrawer drawer(bytes.substr(0, 256), keys, texts);
    return top == '{' ? drawer.object(0) : top == '[' ? drawer.array(0) : drawer.value(0);
}

std::string jsonDocumentFrom(std::string_view bytes, const std::vector<std::string>& keys,
                             const std::vector<std::string>& texts, char top) {
    return jsonTreeFrom(bytes, keys, texts, top).dump();
}

}  // namespace corvane::fuzzing

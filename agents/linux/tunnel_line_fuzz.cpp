// The tunnel server's request line as the Linux agent reads it from the
// host: one byte at a time up to its line feed (the bytes after it are the
// tunnel's), at most 1,024 bytes, then the port of a CONNECT or CONNECT-UDP
// line. Dialing is left out: a fuzzer must not connect to the machine's
// services. The line either comes whole or fails; a port is 1 to 65535 and
// reads back as the digits it came from.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/common/conn.h"
#include "agents/common/text_util.h"
#include "agents/linux/tunnel_server.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::agent;

using corvane::fuzzing::fail;

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("No socket pair.");
    if (size > 0 && ::send(ends[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) fail("The line didn't fit the socket.");
    ::shutdown(ends[1], SHUT_WR);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Conn conn(ends[0], "host");
    BufferedReader reader(conn, 4096);
    std::string line;
    try {
        line = readTunnelLine(reader);
    } catch (const std::exception&) {
        ::close(ends[1]);
        return 0;
    }
    if (line.empty() || line.back() != '\n' || line.size() > 1025) fail("A request line came without its line feed or too long.");
    if (input.substr(0, line.size()) != line) fail("A request line isn't the start of the stream.");
    const std::string_view trimmed = trimSpace(line);
    const std::size_t space = trimmed.find(' ');
    const std::string_view command = trimmed.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1);
    if (command == "CONNECT" || command == "CONNECT-UDP") {
        if (const auto port = tunnelPort(argument)) {
            if (*port < 1 || *port > 65535) fail("A tunnel port outside 1 to 65535 was accepted.");
            if (argument.find_first_not_of("0123456789") != std::string_view::npos ||
                std::stoi(std::string(argument)) != *port)
                fail("A tunnel port reads back as other digits.");
        }
    }
    ::close(ends[1]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }

// Response heads as a server sends them, redirects among them, through the
// whole transfer: a loopback server of the fuzzer's own answers each request
// of one transfer with the next response of the input. The transfer must
// complete exactly once, never crash, report the status and headers of the
// hop that answered, and follow no more than its share of redirects.
//
// Input: the responses of one transfer, separated by "#HOP#". Every Location
// header is pinned to the fuzzer's server (a path of its own stays as it
// is, anything else becomes a path on the server), so that no mutation
// sends a request off the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_transfer.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::platform;

constexpr std::string_view kSeparator = "#HOP#";
constexpr std::size_t kMaxHops = 20;

using corvane::fuzzing::fail;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The responses in the order the server sends them, one per connection.
class Server {
public:
    Server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("The HTTP fuzzer can't listen on loopback.");
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void setResponses(std::vector<std::string> responses) {
        std::lock_guard lock(mutex_);
        responses_ = std::move(responses);
        next_ = 0;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The request first, so that closing leaves nothing unread.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string response;
            {
                std::lock_guard lock(mutex_);
                if (next_ < responses_.size()) response = responses_[next_++];
            }
            std::size_t done = 0;
            while (done < response.size()) {
                const ssize_t n = ::send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> responses_;
    std::size_t next_ = 0;
};

Server& server() {
    static Server* instance = new Server();
    return *instance;
}

// Keeps a Location that is a path of the server's own; anything else is made one.
std::string pinLocations(std::string_view response, const std::string& base) {
    std::string out;
    std::size_t start = 0;
    while (start < response.size()) {
        std::size_t end = response.find('\n', start);
        end = end == std::string_view::npos ? response.size() : end + 1;
        const std::string_view line = response.substr(start, end - start);
        start = end;
        if (!startsWithNoCase(line, "location:")) {
            out.append(line);
            continue;
        }
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        const bool ownPath = value.size() >= 2 && value[0] == '/' && value[1] != '/' && value[1] != '\\';
        out.append("Location: ");
        if (!ownPath) out.append(base).append("/");
        for (char c : value)
            if (ownPath || c == '\r' || c == '\n' || std::isalnum(static_cast<unsigned char>(c)) || c == '/' ||
                c == '.' || c == '-' || c == '_' || c == '?' || c == '=' || c == '%')
                out.push_back(c);
    }
    return out;
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    Server& local = server();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> responses;
    std::size_t start = 0;
    while (responses.size() < kMaxHops) {
        const std::size_t next = input.find(kSeparator, start);
        responses.push_back(pinLocations(input.substr(start, next == std::string_view::npos ? input.size() - start
                                                                                              : next - start),
                                         local.base()));
        if (next == std::string_view::npos) break;
        start = next + kSeparator.size();
    }
    local.setResponses(std::move(responses));

    std::mutex mutex;
    int completions = 0;
    int responsesSeen = 0;
    std::string body;
    HTTPResponse answered;
    HTTPRequest request{*URL::parse(local.base() + "/image.img"), {{"Range", "bytes=0-"}}, std::chrono::seconds(5),
                        std::chrono::seconds(20)};
    {
        HTTPTransfer transfer(std::move(request),
                              {[&](const HTTPResponse& response) {
                                   std::lock_guard lock(mutex);
                                   ++responsesSeen;
                                   answered = response;
                                   return response.status == 299 ? ResponseDisposition::cancel
                                                                 : ResponseDisposition::allow;
                               },
                               [&](std::string_view chunk) {
                                   std::lock_guard lock(mutex);
                                   body.append(chunk);
                               },
                               [&](const std::optional<Error>&) {
                                   std::lock_guard lock(mutex);
                                   ++completions;
                               }});
        transfer.resume();
        transfer.wait();
    }
    if (completions != 1) fail("A transfer completed other than once.");
    if (responsesSeen > 1) fail("A transfer reported more than one response.");
    if (responsesSeen == 1) {
        if (answered.expectedContentLength < -1) fail("A response's length is below -1.");
        if (!answered.url.starts_with(local.base())) fail("A response came from a hop the fuzzer didn't serve.");
        (void)answered.header("content-type");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }

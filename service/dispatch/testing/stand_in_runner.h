// A stand-in runner for the tests of the handlers that talk to one: a live
// process named CorvaneVMRunner (so the registry takes its record for a
// live runner's) and a control socket served by a thread of the test with
// canned replies. Test-only, header-only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "service/core/runner_registry.h"

extern char** environ;

namespace corvane::service::dispatch_testing {

// Serves the socket until destroyed: reads each request to its end, keeps
// it, and answers with the reply set for its command (an empty reply closes
// without answering).
class StandInRunner {
public:
    StandInRunner(const std::filesystem::path& folder, const VMConfig& vm) : socket_(folder / "r.ctl")
    {
        // A live process whose executable is named like the runner's.
        const auto program = folder / "CorvaneVMRunner";
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const std::string path = program.string();
        char seconds[] = "600";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;

        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });

        record_.vmID = vm.id.string();
        record_.pid = pid_;
        record_.socketPath = socket_.string();
        record_.startedAt = Date::now();
        std::filesystem::create_directories(RunnerRegistry::runnersFolder());
        platform::writeFileAtomically(RunnerRegistry::recordPath(record_.vmID), encodeJSON(record_), 0644);
    }
    ~StandInRunner()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void reply(const std::string& command, std::string json)
    {
        const std::lock_guard guard(lock_);
        replies_[command] = std::move(json);
    }
    std::vector<Json> requests()
    {
        const std::lock_guard guard(lock_);
        return requests_;
    }
    const RunnerRecord& record() const { return record_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            char buffer[4096];
            for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) request.append(buffer, n);
            std::string answer;
            {
                const std::lock_guard guard(lock_);
                const Json parsed = Json::parse(request, nullptr, false);
                requests_.push_back(parsed);
                const std::string command = parsed.is_object() ? parsed.value("command", "") : "";
                answer = replies_.count(command) ? replies_[command] : R"({"ok":false,"error":"unknown command"})";
            }
            for (std::size_t done = 0; done < answer.size();) {
                const ssize_t n = ::write(connection, answer.data() + done, answer.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
    }

    std::filesystem::path socket_;
    pid_t pid_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::vector<Json> requests_;
    RunnerRecord record_;
};

}  // namespace corvane::service::dispatch_testing

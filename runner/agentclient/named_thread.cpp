#include "runner/agentclient/named_thread.h"

#include <memory>
#include <pthread.h>
#include <signal.h>
#include <system_error>

namespace corvane::agent {

namespace {
void* runBody(void* raw)
{
    std::unique_ptr<std::pair<std::string, std::function<void()>>> job(
        static_cast<std::pair<std::string, std::function<void()>>*>(raw));
    pthread_setname_np(pthread_self(), job->first.substr(0, 15).c_str());
    job->second();
    return nullptr;
}
}  // namespace

void startDetachedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackBytes > 0) pthread_attr_setstacksize(&attributes, stackBytes);
    // The thread must not take the process's signals (the main loop reads them).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    auto* job = new std::pair<std::string, std::function<void()>>(name, std::move(body));
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, &runBody, job);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete job;
        throw std::system_error(result, std::generic_category(), "pthread_create");
    }
}

}  // namespace corvane::agent

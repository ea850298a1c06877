/*
 * Starts POSIX threads with a chosen name and stack size, either detached or owned by a movable
 * handle that joins on destruction. Both routes go through startThread, which packs name and body
 * into a heap job that runBody takes over on the new thread. The started_ flag says whether a
 * handle still has a thread to wait for, so its thread is joined or detached at most once.
 */
#include "runner/agentclient/named_thread.h"

#include <memory>
#include <signal.h>
#include <system_error>
#include <utility>

namespace corvane::agent {

namespace {
using Job = std::pair<std::string, std::function<void()>>;

void* runBody(void* raw)
{
    // Takes ownership here, so the job and whatever the body captured are freed when the body
    // returns.
    std::unique_ptr<Job> job(static_cast<Job*>(raw));
    pthread_setname_np(pthread_self(), job->first.substr(0, 15).c_str());
    job->second();
    return nullptr;
}

pthread_t startThread(const std::string& name, std::size_t stackBytes, std::function<void()> body, bool detached)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (stackBytes > 0) pthread_attr_setstacksize(&attributes, stackBytes);
    // The thread must not take the process's signals (the main loop reads them).
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking comes before pthread_create and the
    // caller's own mask returns after it.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    auto* job = new Job(name, std::move(body));
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, &runBody, job);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete job;
        throw std::system_error(result, std::generic_category(), "pthread_create");
    }
    return thread;
}
}  // namespace

void startDetachedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body)
{
    startThread(name, stackBytes, std::move(body), true);
}

NamedThread::NamedThread(const std::string& name, std::size_t stackBytes, std::function<void()> body)
    : thread_(startThread(name, stackBytes, std::move(body), false)), started_(true)
{
}

NamedThread::~NamedThread() { join(); }

NamedThread::NamedThread(NamedThread&& other) noexcept : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept
{
    if (this != &other) {
        // The thread held so far must end before its handle is overwritten, or nobody could join
        // it.
        join();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

bool NamedThread::isCurrent() const { return started_ && pthread_equal(thread_, pthread_self()); }

void NamedThread::join()
{
    if (!started_) return;
    started_ = false;
    if (pthread_equal(thread_, pthread_self())) {
        // The thread lets go of itself: it ends on its own.
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}

}  // namespace corvane::agent

// Named services between processes of the product: the platform's XPC
// connections, listeners and exported interfaces, over Unix stream sockets.
//
// A listener publishes a service name; a client connects to it by name. On a
// connection each side may export an interface: methods that take one data
// argument and either answer with a reply sent exactly once (calls) or answer
// nothing (one-way messages, such as event listeners' `didReceiveEvent`).
// Calls in both directions share the connection.
//
// Every handler (exported methods, invalidation, interruption, replies and
// error handlers of calls) runs on the connection's queue, the main queue
// unless another was set; every member function may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/security.h"

namespace corvane::xpc {

// An allocator whose elements start out uninitialized when a container is
// sized: a message's buffer is written whole as soon as it is made (a
// reply of megabytes read from the socket), so zeroing it first would only
// pass over every byte once more. Elements given a value are made with it.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

// The bytes of a message. Sized with Data(n) or resize(n), the new bytes
// are uninitialized: write them before reading them.
using Data = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// ----- Errors -----------------------------------------------------------------------

// The platform's connection errors, in its Cocoa error domain.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
enum class XPCErrorCode : long {
    connectionInterrupted = 4097,  // the peer went away; the connection may be used again
    connectionInvalid = 4099,      // the connection can't be (or no longer be) used
    replyInvalid = 4101,           // a reply that isn't one
    codeSigningRequirementFailure = 4102,  // the peer doesn't satisfy the pinned requirement
};
constexpr std::string_view errorDomain(XPCErrorCode) { return kCocoaErrorDomain; }

// The error a call's error handler receives, naming the service:
//   description "Couldn't communicate with a helper application.",
//   failure reason "The connection to service named <name> was interrupted."
//   (invalidated, its reply was invalid, its peer failed the code-signing
//   requirement), recovery suggestion "Try your operation again. If that
//   fails, quit and relaunch the application and try again."
platform::Error connectionError(XPCErrorCode code, std::string_view serviceName);

// A service whose listener refused the connection (its delegate said no)
// tells its client so before it closes it, and nothing else: the client's
// calls then fail as invalidated (4099), with the failure reason "The service
// named <name> refused the connection." and EACCES as the underlying error,
// so a client can tell a refusal from a service that isn't there or that
// went away while it answered.
platform::Error refusalError(std::string_view serviceName);
bool isRefusal(const platform::Error& error);

// The largest message accepted, checked before anything is allocated for it;
// a longer length prefix invalidates the connection.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// ----- Service locations -------------------------------------------------------------

enum class ServiceScope {
    user,        // a service of the logged-in user (launch agents, the application)
    privileged,  // a machine-wide service (launch daemons, the helper)
};

// Where the socket of a service lies:
//   user:       "$HOME/.corvane/xpc/<name>", or, when that path is 104 bytes or
//               longer, "<system root>/private/tmp/corvane-<uid>/xpc/<name>";
//   privileged: "<system root>/var/run/corvane/xpc/<name>".
// Creates nothing.
std::filesystem::path serviceSocketPath(std::string_view serviceName, ServiceScope scope = ServiceScope::user);

// ----- Peers ------------------------------------------------------------------------------

// The process at the other end, as the kernel reported it when the socket
// was connected (SO_PEERCRED).
struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);  // effective user id
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

// ----- Interfaces ---------------------------------------------------------------------------

// Shared bytes at least this long go out of line: see SharedText.
inline constexpr std::size_t kSharedMemoryBytes = std::size_t{1} << 20;

// Reply bytes that several replies share (one reply made for many
// requests), unchanged once made. Bytes of kSharedMemoryBytes or more are
// also put once into shared memory, sealed so that nobody can change it,
// which every reply that sends them passes to its peer instead of copying
// the bytes into the socket; the peer receives them as any reply. The
// memory is made off the replies' path, on the global queue, once the
// first reply has sent them (that one goes inline): a reply made for one
// request doesn't wait for a copy of its bytes that only later replies use.
// Replies sent while the memory is being made wait for it and pass it too:
// many requests answered at once by one reply of megabytes would otherwise
// each copy the whole of it through their sockets, both ends, which costs
// far more than the wait. When the system gives no such memory, every reply
// sends them inline.
class SharedText {
public:
    explicit SharedText(std::string bytes);
    ~SharedText();
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    const std::string& bytes() const { return bytes_; }
    // The sealed memory holding the bytes (close-on-exec) once it is made;
    // -1 before, and for bytes that always go inline.
    int memory() const { return memory_.load(std::memory_order_acquire); }
    // Makes the sealed memory now, on the calling thread, unless it is made
    // (or being made) already or the bytes go inline. Thread-safe.
    void seal() const;
    // The same on the global queue, once: what a reply that sends `text`
    // asks for. True for the call that asked first (and only for bytes that
    // go out of line).
    static bool sealSoon(const std::shared_ptr<const SharedText>& text);
    // Calls `then` once the sealed memory is made or could not be (memory()
    // tells which): at once on the calling thread when that is so already,
    // else on the thread that makes it, as soon as it is made. For bytes
    // that go out of line, whose memory was asked for (sealSoon).
    void whenSealed(std::function<void()> then) const;

private:
    std::string bytes_;
    mutable std::once_flag sealing_;
    mutable std::atomic<bool> asked_{false};
    mutable std::atomic<int> memory_{-1};
    // Replies waiting for the memory, and whether its making has ended.
    mutable std::mutex waitingMutex_;
    mutable std::vector<std::function<void()>> waiting_;
    mutable bool sealed_ = false;
};

// The reply of one call. Copies share one reply: the first call of
// send() sends it, later ones are ignored. Callable from any thread. A reply
// that is dropped unsent sends nothing (the caller's call then ends only
// when the connection does).
class Reply {
public:
    void send(Data data) const;
    // The same, for reply bytes held as text: sent from the string itself,
    // with no copy into a Data.
    void sendText(std::string bytes) const;
    // The same, for reply bytes that several replies share (one reply made
    // for many requests): sent from the shared bytes themselves, which stay
    // alive until they are out, with no copy for this reply; large ones
    // as their sealed memory (see SharedText).
    void sendShared(std::shared_ptr<const SharedText> bytes) const;
    void operator()(Data data) const { send(std::move(data)); }
    bool wasSent() const;

    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// The methods one side offers to its peer, by name.
class Interface {
public:
    using CallHandler = std::function<void(Data argument, Reply reply)>;
    using OneWayHandler = std::function<void(Data argument)>;

    // A method whose caller waits for a reply.
    Interface& addCall(std::string method, CallHandler handler);
    // A method that answers nothing.
    Interface& addOneWay(std::string method, OneWayHandler handler);

    const CallHandler* call(std::string_view method) const;
    const OneWayHandler* oneWay(std::string_view method) const;

private:
    std::vector<std::pair<std::string, CallHandler>> calls_;
    std::vector<std::pair<std::string, OneWayHandler>> oneWays_;
};

// ----- Connections ------------------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A client connection to a named service; nothing happens before
    // resume(). A client of a service that neither listens nor is registered
    // with the launch-agent stand-in is invalidated at resume (or at its
    // first message), at once; one whose registered service's socket is
    // silent asks the stand-in to start the service once and waits for it.
    // A privileged service's silent socket is waited for only by a root
    // client of an approved daemon, which starts it; anyone else's
    // connection is invalidated at once.
    static std::shared_ptr<Connection> toService(std::string serviceName,
                                                 ServiceScope scope = ServiceScope::user);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& serviceName() const;

    // Configuration, before resume().
    void setQueue(dispatch::Queue queue);
    void setExportedInterface(Interface interface);
    // Runs once when the connection ends for good: invalidate() was called,
    // the service couldn't be reached, the peer closed an accepted connection,
    // or the peer failed the pinned requirement. After it ran no handler runs.
    void setInvalidationHandler(std::function<void()> handler);
    // Runs when a client connection that was connected loses its peer; calls
    // waiting for replies fail with connectionInterrupted, and the next
    // message connects anew.
    void setInterruptionHandler(std::function<void()> handler);
    // Pins a requirement: every message received afterwards (calls, replies,
    // one-way messages) is first checked against the peer's executable as it
    // is at that moment; a peer that fails invalidates the connection, its
    // message unread. Throws platform::Error when the text doesn't compile.
    void setCodeSigningRequirement(std::string_view requirementText);
    // The same, for a requirement compiled once (one that a listener pins on
    // every connection it accepts).
    void setCodeSigningRequirement(security::Requirement requirement);

    // Starts the connection (connects a client, starts reading).
    void resume();
    // Ends the connection: waiting calls fail with connectionInvalid, the
    // invalidation handler runs. Idempotent.
    void invalidate();
    bool isInvalidated() const;

    // Calls `method` of the peer's exported interface with one data argument.
    // Exactly one of `onReply` and `onError` runs, on the connection's queue.
    void call(std::string method, Data argument, std::function<void(Data)> onReply,
              std::function<void(const platform::Error&)> onError);
    // Sends a one-way message; `onError` (optional) runs when it can't be sent.
    void send(std::string method, Data argument,
              std::function<void(const platform::Error&)> onError = {});

    // Calls `method` and blocks the calling thread until the reply, for a
    // client connection that was never resumed: the call connects (as
    // resume() would, starting a registered service on demand), has the
    // socket to itself, and ends the connection afterwards (its invalidation
    // handler then runs on its queue). The caller's own thread does the
    // socket's work, so a caller that waits anyway costs no other thread.
    // Messages other than the reply are dropped. Returns no value when
    // `limit` passed first; throws platform::Error with the connection error
    // (connectionInvalid, connectionInterrupted, replyInvalid,
    // codeSigningRequirementFailure) otherwise, and std::logic_error when the
    // connection was resumed or is accepted. The peer's credentials are read
    // only for a pinned requirement: without one, peer() stays none.
    std::optional<Data> callSynchronously(std::string method, Data argument, std::chrono::milliseconds limit);
    // The same, reading the reply's bytes into `reply` (its earlier bytes
    // dropped, its capacity kept): a caller that keeps one buffer for its
    // calls receives a reply no larger than an earlier one into memory it
    // already has. Returns false when `limit` passed first (`reply` then
    // holds no reply); throws as above.
    bool callSynchronously(std::string method, Data argument, std::chrono::milliseconds limit, Data& reply);

    // The peer of a connected connection: none before the socket connected.
    std::optional<PeerCredentials> peer() const;

    // The connection whose message the calling handler is serving (an
    // exported method's handler, on the connection's queue), else null. Read
    // it before the handler returns: it is not carried into later work.
    static std::shared_ptr<Connection> current();

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Listener;
    friend struct Impl;
};

// ----- Listeners --------------------------------------------------------------------------

class Listener {
public:
    // Decides about each new connection: configure it (exported interface,
    // handlers, requirement) and answer true to accept it, which resumes it;
    // false closes it and nothing is sent to the peer. Runs on the listener's
    // queue.
    using Delegate = std::function<bool(const std::shared_ptr<Connection>& connection)>;

    static std::shared_ptr<Listener> forService(std::string serviceName,
                                                ServiceScope scope = ServiceScope::user);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& serviceName() const;
    const std::filesystem::path& socketPath() const;

    void setQueue(dispatch::Queue queue);  // also the default queue of its connections
    void setDelegate(Delegate delegate);

    // Creates the socket (its folder too, mode 0700; for a privileged
    // service the folder 0755 and the socket 0666, since any user may call
    // it and its peer checks decide) and starts accepting.
    // A socket file nobody listens on is replaced; throws platform::Error
    // (POSIX domain, EADDRINUSE) when another process serves the name, or
    // when the socket can't be made.
    void resume();
    // Starts accepting on `listening`, a socket already listening at
    // socketPath() that another process made (the init system's, passed
    // at start); invalidate() then leaves its file in place.
    void resume(platform::UniqueFd listening);
    // Stops accepting and removes the socket file; accepted connections stay.
    void invalidate();

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace xpc_testing {

// Makes connections report `uid` as their peer's effective user id (none:
// the kernel's), to test the checks against another user without one.
// Process-wide; applies to connections connected afterwards.
void setPeerUidOverride(std::optional<uid_t> uid);

// How long a client waits for a registered service that the launch-agent
// stand-in starts on demand (default 10 s of real time).
void setOnDemandStartTimeout(std::chrono::milliseconds timeout);

}  // namespace xpc_testing

}  // namespace corvane::xpc

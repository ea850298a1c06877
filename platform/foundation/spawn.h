// Starting a child program: the one routine every program of ours uses to
// start another, so that what a child receives is decided in one place.
//
// A child gets its standard streams (inherited unless given here) and the
// descriptors handed to it, at the numbers asked, and nothing else: every
// other descriptor of ours is closed before the program runs, whether or not
// it was opened close-on-exec. So a socket, lock or file that some library
// opened without close-on-exec can't keep a port bound or a lock held in a
// program that outlives us. The child also starts with an empty signal mask
// and every signal at its default action (the queues' threads block SIGTERM,
// and a child inherits its starting thread's mask).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

// One descriptor of the child: a descriptor of ours placed at `number`, or a
// file opened there for it.
struct ChildDescriptor {
    int number = -1;
    int parentFD = -1;  // handed: this descriptor of ours, which stays ours
    std::string path;   // opened (when parentFD is -1): with openFlags and mode
    int openFlags = 0;
    mode_t mode = 0;

    static ChildDescriptor handed(int number, int parentFD);
    static ChildDescriptor opened(int number, std::string path, int openFlags, mode_t mode = 0644);
    // The null device, for reading (number 0) or writing (any other).
    static ChildDescriptor nullDevice(int number);
};

struct SpawnOptions {
    // Numbers must differ; 0, 1 and 2 not named here are inherited.
    std::vector<ChildDescriptor> descriptors;
    // The child's whole environment as "NAME=value" entries; none: ours.
    std::optional<std::vector<std::string>> environment;
    enum class Group { inherited, newSession, newProcessGroup };
    Group group = Group::inherited;
    // The child gets SIGKILL when the thread that started it ends (the
    // program's main thread: when the program ends in any way, kill -9
    // included).
    bool endWithParent = false;
    // The child is nobody's to wait for: an intermediate process starts it
    // and ends at once, so it belongs to init.
    bool detached = false;
    // A program named without a slash is looked up in PATH.
    bool searchPath = false;
};

// What became of a start: the child's pid, or the errno that kept the
// program from starting (then pid is -1). A detached child's pid is given
// too, but it can't be waited for.
struct SpawnResult {
    pid_t pid = -1;
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

// Starts `program` with `argv` (argv[0] included; empty: the program's path).
// Never throws for a program that can't be started: the caller words that.
SpawnResult spawnChild(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       const SpawnOptions& options = {});

}  // namespace corvane::platform

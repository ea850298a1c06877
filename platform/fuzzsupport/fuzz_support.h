// Chores the fuzz targets share, so that each target's file holds only what
// it feeds its reader and what it holds the reader to.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::fuzzing {

// Prints the broken promise and aborts, which libFuzzer reports with the input.
[[noreturn]] void fail(const char* what);

// A folder of the process's own for the files its inputs become: in memory
// (below /dev/shm) when there is one, removed at exit. `name` marks it.
const std::filesystem::path& scratchFolder(std::string_view name);

// Points HOME and CORVANE_SYSTEM_ROOT into the scratch folder, once, so that
// nothing the readers find or write is the user's.
void useOwnHome(std::string_view name);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// For LLVMFuzzerInitialize: with "-write_seeds=<folder>" among the arguments,
// writes the seed corpus into the folder with `write` and exits (1 when it
// threw); otherwise returns 0.
int writeSeedsIfAsked(int* argc, char*** argv, const std::function<void(const std::filesystem::path&)>& write);

// A connection to a Unix socket that may take a moment to appear.
int connectUnixSocket(const std::filesystem::path& path);
// Sends what the peer takes; stops quietly when it stops reading.
void sendAll(int fd, std::string_view bytes);
// Everything until the peer closes (or 10 s without a byte).
std::string receiveAll(int fd);

// One request to a guest agent's API socket as the host makes it: a sync
// sentinel, the request's bytes, the writing side closed; the whole answer,
// which must be empty (a closed connection) or an HTTP/1.1 response with a
// whole head.
std::string agentExchange(const std::filesystem::path& socket, std::string_view request);

// The paths below `root`, relative, except those under one of `kept`.
std::set<std::string> pathsBelow(const std::filesystem::path& root, const std::set<std::string>& kept);

// A command line as a program's main gets it, without the program's name:
// the bytes split at each NUL (an input ending in one ends its last argument
// there), at most `most` arguments.
std::vector<std::string> argumentsFrom(std::string_view bytes, std::size_t most = 32);

// A JSON document drawn from bytes, for a target whose reader should be
// reached past its parser: every input gives well-formed text (so no run
// pays for a parse failure), its shape taken from the bytes. Objects are
// keyed by `keys` (or short texts); values are null, booleans, numbers,
// texts (some of `texts`, some of the bytes, valid UTF-8), arrays, objects,
// and texts that hold a document of their own, from the first 256 bytes. `top` is '{' or '[' for a
// document that is an object or an array, anything else for any value.
std::string jsonDocumentFrom(std::string_view bytes, const std::vector<std::string>& keys,
                             const std::vector<std::string>& texts = {}, char top = '{');
// The same document as a tree, for a target that sets some of its parts itself.
nlohmann::json jsonTreeFrom(std::string_view bytes, const std::vector<std::string>& keys,
                            const std::vector<std::string>& texts = {}, char top = '{');

}  // namespace corvane::fuzzing

// The runner's "net-test" mode: exercises the vmnet calls the runtime relies
// on (creation from custom network settings, serialization, joining from a
// serialization in this and in another process) and prints what happened.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::runtime {

// The blob of the serialize and rehydrate phases when no path is given.
inline constexpr const char* kNetworkDiagnosticsBlobPath = "/tmp/corvane-net-test.blob";

// `arguments` are those after "net-test": none for the seven test cases,
// "serialize [path]" or "rehydrate [path]" for the two cross-process phases.
// Every failure is a printed line; the caller exits with status 0.
void runNetworkDiagnostics(const std::vector<std::string>& arguments, std::FILE* out = stdout);

}  // namespace corvane::runtime

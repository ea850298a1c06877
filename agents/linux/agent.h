// The agent's command line and the service it runs.
#pragma once

#include <string>
#include <vector>

namespace corvane::agent {

std::string usageText();
// The whole command line, argument 0 included; the exit status.
int agentMain(const std::vector<std::string>& arguments);
// The service: listeners, servers, watchers and jobs until SIGTERM or SIGINT.
int runAgent(const std::vector<std::string>& arguments);
// Makes a write to a closed connection or pipe fail with EPIPE instead of
// ending the process. The service does it before it starts anything; the
// agent's test program does it too, so that its tests run as the service does.
void ignoreBrokenPipes();

}  // namespace corvane::agent

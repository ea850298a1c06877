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

}  // namespace corvane::agent

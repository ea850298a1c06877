// What the Linux agent reads of its guest to report it: the kernel's
// /proc/net tables of listening sockets and cloud-init's status output.
// Input: one byte choosing the reader (tcp, tcp6, udp, udp6, cloud-init
// JSON, cloud-init text), then the text. The readers never throw or crash;
// every port they report is a real listening port on a wildcard or
// loopback address; merging keeps one entry per port and protocol in
// order; a provisioning state is one of the states the host knows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/linux/watchers.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane::agent;

using corvane::fuzzing::fail;

void checkPorts(const std::vector<ListeningPort>& ports, bool udp) {
    static const std::set<std::string> addresses{"0.0.0.0", "127.0.0.1", "::", "::1"};
    for (const auto& port : ports) {
        if (port.port < 1 || port.port > 65535) fail("A listening port outside 1 to 65535 was reported.");
        if (udp && port.port >= 32768) fail("An ephemeral UDP port was reported as listening.");
        if (!addresses.count(port.address)) fail("A port on an address that is neither wildcard nor loopback was reported.");
        if (udp != (port.transport == std::optional<std::string>("udp"))) fail("A port was reported under the other protocol.");
    }
    const auto merged = mergePorts({ports, ports});
    for (std::size_t i = 1; i < merged.size(); ++i) {
        const auto before = std::make_pair(merged[i - 1].port, merged[i - 1].transport.value_or(""));
        const auto after = std::make_pair(merged[i].port, merged[i].transport.value_or(""));
        if (!(before < after)) fail("Merged ports are out of order or repeated.");
    }
    if (portKey(merged) != portKey(mergePorts({ports}))) fail("Merging a table with itself changed its ports.");
}

void checkState(const corvane::AgentProvisioningStatus& status) {
    static const std::set<std::string> states{"running", "done", "error", "disabled"};
    if (!states.count(status.state)) fail("A provisioning state the host doesn't know was reported.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0: checkPorts(parseProcNetTCP(text, false), false); break;
    case 1: checkPorts(parseProcNetTCP(text, true), false); break;
    case 2: checkPorts(parseProcNetUDP(text, false), true); break;
    case 3: checkPorts(parseProcNetUDP(text, true), true); break;
    case 4:
        if (const auto status = parseCloudInitJSON(text)) checkState(*status);
        break;
    case 5: checkState(parseCloudInitText(text)); break;
    }
    return 0;
}

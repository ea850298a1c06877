/*
 * Tries out vmnet networks and prints each outcome as a line of text. By default it walks a table
 * of settings: each entry is turned into a network, given a verdict, and, if it can be serialized,
 * joined again from its own bytes. The two named phases split that round trip over two processes:
 * "serialize" writes the bytes to a file and holds on, while "rehydrate" reads them back and
 * starts an interface. The file is their link, so both must get the same path and the second must
 * run during the first one's hold.
 */
#include "runner/runtime/network_diagnostics.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/vmnet/serialized_form.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/custom_network_attach.h"
#include "runner/runtime/local_network.h"

namespace corvane::runtime {

namespace {

// One row of settings. The label goes into the verdict line, while the name becomes the network's
// own name and so turns up inside error texts.
struct Case {
    const char* label;
    const char* name;
    CustomNetworkConfig::NetworkMode mode;
    const char* subnet;  // with mask 255.255.255.0; null for automatic
    bool dhcp;
};

using Mode = CustomNetworkConfig::NetworkMode;
// The verdicts come out in this order, and the tests compare them by position, so adding or moving
// a row means changing the expected lists too.
constexpr Case kCases[] = {
    {"shared / all defaults", "nt-shared-default", Mode::shared, nullptr, true},
    {"shared / 192.168.105.0/24", "nt-192", Mode::shared, "192.168.105.0", true},
    {"shared / 172.20.1.0/24", "nt-172", Mode::shared, "172.20.1.0", true},
    {"host-only / defaults", "nt-host", Mode::hostOnly, nullptr, true},
    {"host-only / 192.168.240.0/24", "nt-host-240", Mode::hostOnly, "192.168.240.0", true},
    {"host-only / 10.1.1.0/24", "nt-10", Mode::hostOnly, "10.1.1.0", true},
    {"shared / no DHCP", "nt-nodhcp", Mode::shared, nullptr, false},
};
constexpr Case kCrossProcess{"", "nt-xproc", Mode::shared, "192.168.222.0", true};

// The id is drawn anew on each call, so two runs of the same row share a name but not an id. A
// null subnet leaves both address fields untouched; the mask is set together with the subnet.
CustomNetworkConfig makeNetwork(const Case& c) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = c.name;
    network.mode = c.mode;
    if (c.subnet) {
        network.ipv4Subnet = c.subnet;
        network.ipv4Mask = "255.255.255.0";
    }
    network.dhcpEnabled = c.dhcp;
    return network;
}

// Flushes after each line, so a reader on a pipe sees the "holding" line at the start of the 120 s
// wait and not at its end.
void print(std::FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Starts an interface on the network and waits up to 10 s for its
// completion. The interface is never stopped: it lives as long as the process.
void startTestInterface(std::FILE* out, const std::string& label, const std::shared_ptr<vmnet::Network>& network) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable done;
        bool signalled = false;
    };
    // Shared with the completion handler: after a timeout this function returns, and a late
    // completion still needs a live mutex and flag.
    auto signal = std::make_shared<Signal>();
    auto queue = dispatch::Queue::serial("net-test.interface");
    vmnet::interfaceStartWithNetwork(network, true, queue,
                                     [out, label, signal](vmnet::Status status, vmnet::InterfaceParameters) {
                                         print(out, status == vmnet::kSuccess
                                                        ? "[" + label + "] interface start: SUCCESS"
                                                        : "[" + label + "] interface start: FAILED (status " +
                                                              std::to_string(status) + ")");
                                         std::lock_guard lock(signal->mutex);
                                         signal->signalled = true;
                                         signal->done.notify_all();
                                     });
    std::unique_lock lock(signal->mutex);
    // The predicate covers a completion that came before the wait began as well as spurious
    // wakeups. The wait releases the mutex, so the handler can take it.
    if (!signal->done.wait_for(lock, std::chrono::seconds(10), [&] { return signal->signalled; }))
        print(out, "[" + label + "] interface start: no completion within 10s");
}

void serializePhase(std::FILE* out, const std::string& path) {
    // Declared outside the try block so that the network outlives it and is still held during the
    // sleep below.
    std::shared_ptr<vmnet::Network> network;
    try {
        network = makeLocalNetwork(makeNetwork(kCrossProcess));
        if (auto bytes = serializeNetwork(*network)) {
            // The blob is on disk before the interface starts, so the other process needn't wait
            // for that start to finish.
            platform::writeFileAtomically(path, *bytes);
            print(out, "serialized " + std::to_string(bytes->size()) + " bytes \u2192 " + path);
            startTestInterface(out, "creator-process", network);
        } else {
            print(out, "serialization unavailable");
        }
    } catch (const platform::Error& error) {
        print(out, "create failed: " + error.localizedDescription());
    }
    print(out, "holding network alive 120s for the rehydrate phase\u2026");
    // Reached on failure too: the hold follows whether or not a network was made. It runs on the
    // dispatch clock, which lets a test pass the 120 s by advancing a manual clock.
    sleepOnDispatchClock(120);
}

void rehydratePhase(std::FILE* out, const std::string& path) {
    const auto bytes = platform::tryReadFile(path, std::size_t{64} << 20);
    if (!bytes) {
        print(out, "no blob at " + path);
        return;
    }
    // Filled in by the call below and printed when no network comes back.
    vmnet::Status status = 0;
    auto network = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(*bytes), &status);
    if (!network) {
        print(out, "rehydrate FAILED (status " + std::to_string(status) + ")");
        return;
    }
    print(out, "rehydrate OK; starting interface\u2026");
    startTestInterface(out, "rehydrated-process", network);
}

// The verdict is about creation alone. A missing serialization or a failed rejoin shows in the
// text after [PASS] but doesn't turn it into [FAIL].
void runCase(std::FILE* out, const Case& c) {
    std::shared_ptr<vmnet::Network> network;
    try {
        network = makeLocalNetwork(makeNetwork(c));
    } catch (const platform::Error& error) {
        print(out, std::string("[FAIL] ") + c.label + ": " + error.localizedDescription());
        return;
    }
    in_addr subnet{}, mask{};
    vmnet::networkGetIPv4Subnet(*network, &subnet, &mask);
    const auto bytes = serializeNetwork(*network);
    print(out, std::string("[PASS] ") + c.label + " \u2192 subnet " + dotted(subnet) + ", serialization " +
                   (bytes ? std::to_string(bytes->size()) + " bytes" : "UNAVAILABLE"));
    vmnet::Status status = 0;
    if (auto raw = vmnet::networkCopySerialization(*network, &status))
        print(out, "       raw xpc: " + describeXPCObject(*raw).substr(0, 300));
    if (bytes) {
        auto again = vmnet::networkCreateWithSerialization(vmnet::decodeNetworkSerialization(*bytes), &status);
        print(out, again ? std::string("       rehydrate-in-same-process: OK")
                         : "       rehydrate-in-same-process: FAILED (status " + std::to_string(status) + ")");
    }
}

}  // namespace

// Any first argument other than the two phase names falls through to the table. With {"serialize",
// "/tmp/a"} the path is arguments[1], "/tmp/a"; with {"serialize"} alone it is the default blob
// path.
void runNetworkDiagnostics(const std::vector<std::string>& arguments, std::FILE* out) {
    const std::string path = arguments.size() > 1 ? arguments[1] : kNetworkDiagnosticsBlobPath;
    if (!arguments.empty() && arguments[0] == "serialize") return serializePhase(out, path);
    if (!arguments.empty() && arguments[0] == "rehydrate") return rehydratePhase(out, path);
    for (const Case& c : kCases) runCase(out, c);
}

}  // namespace corvane::runtime

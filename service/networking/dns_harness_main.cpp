// dns-harness --port <n> --table <file>: the DNS responder on 127.0.0.1 with
// a resolver that reads its answers, once, from a JSON table
//   {"<label>": {"ipv4": [...], "ipv6": [...], "delay": <seconds>}}
// so that tests and the benchmark drive the real socket and wire code with
// `dig` or raw datagrams. Prints the bound port (the system's choice for 0)
// on one line, log lines on standard error, and serves until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "service/networking/dns_responder.h"

namespace {

using corvane::dns::DNSAddresses;

struct Entry {
    DNSAddresses addresses;
    double delay = 0;
};

std::vector<std::string> texts(const nlohmann::json& object, const char* key) {
    std::vector<std::string> result;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return result;
    for (const auto& value : *it)
        if (value.is_string()) result.push_back(value.get<std::string>());
    return result;
}

int usage() {
    std::cerr << "usage: dns-harness --port <n> --table <file>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string table;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") {
            try {
                port = std::stol(argv[i + 1]);
            } catch (const std::exception&) {
                return usage();
            }
        } else if (option == "--table") {
            table = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (port < 0 || port > 65535 || table.empty()) return usage();

    std::map<std::string, Entry> entries;
    try {
        const auto document = nlohmann::json::parse(corvane::platform::readFile(table));
        if (!document.is_object()) throw std::runtime_error("the table is no JSON object");
        for (const auto& [label, value] : document.items()) {
            if (!value.is_object()) continue;
            Entry entry;
            entry.addresses.ipv4 = texts(value, "ipv4");
            entry.addresses.ipv6 = texts(value, "ipv6");
            if (const auto delay = value.find("delay"); delay != value.end() && delay->is_number())
                entry.delay = delay->get<double>();
            entries.emplace(label, std::move(entry));
        }
    } catch (const std::exception& error) {
        std::cerr << "dns-harness: can't read the table " << table << ": " << error.what() << "\n";
        return 1;
    }

    auto resolve = [entries = std::move(entries)](const std::string& label) -> std::optional<DNSAddresses> {
        const auto it = entries.find(label);
        if (it == entries.end()) return std::nullopt;
        if (it->second.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(it->second.delay));
        return it->second.addresses;
    };
    auto responder = corvane::dns::CorvaneDNSResponder::make(
        static_cast<std::uint16_t>(port), std::move(resolve),
        [](std::string_view line) { std::cerr << line << std::endl; });
    try {
        if (const auto busy = responder->start()) throw *busy;
    } catch (const corvane::platform::Error& error) {
        std::cerr << "DNS for *.tarn and *.corvane unavailable: " << error.localizedDescription() << "\n";
        return 1;
    }
    std::cout << responder->boundPort() << std::endl;
    for (;;) ::pause();
}

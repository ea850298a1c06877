// A saved state's first bytes as a restore judges them before any qemu runs
// (detail::checkSavedStateHeader): the magic, one line of JSON read within
// the coding layer's limits, the configuration's fingerprint. Nothing may
// crash or read outside the input; a header that fits is the magic and a
// line naming exactly this configuration's fingerprint, and the stream
// starts just past that line; a header the engines write always fits.
//
// Input: the file's first bytes (a restore reads at most 1 MiB of them).
//
// `saved_state_header_fuzz -write_seeds=<folder>` writes the seed corpus
// (headers made by the writer the engines use, with a stream after them)
// into the folder and exits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/vz/configuration.h"
#include "platform/vz/internal.h"

namespace {

using namespace corvane::vz;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;
using Verdict = detail::SavedStateHeaderCheck::Verdict;

// The fingerprint of a configuration like a small Linux VM's.
const std::string& fingerprint()
{
    static const std::string text = [] {
        VirtualMachineConfiguration configuration;
        configuration.cpuCount = 2;
        configuration.memorySize = 1ull << 30;
        configuration.label = "Demo";
        configuration.vmID = "5F1C8E2A-6B9D-4C3E-8A7F-0D2B4E6A8C1F";
        configuration.keyboards.push_back(KeyboardKind{});
        configuration.pointingDevices.push_back(PointingDeviceKind{});
        return configuration.fingerprint();
    }();
    return text;
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto check = detail::checkSavedStateHeader(input, fingerprint());
    if (check.verdict != Verdict::fits) {
        if (check.end != 0) fail("A refused header gave a stream offset.");
        return 0;
    }
    if (!input.starts_with(detail::kSavedStateMagic)) fail("A header without the magic fits.");
    if (check.end <= detail::kSavedStateMagic.size() || check.end > input.size() || input[check.end - 1] != '\n')
        fail("The stream doesn't start just past a line.");
    const std::string_view line = input.substr(detail::kSavedStateMagic.size(), check.end - 1 - detail::kSavedStateMagic.size());
    if (line.find('\n') != std::string_view::npos) fail("The header's line holds a line feed.");
    const auto header = nlohmann::json::parse(line, nullptr, false);
    if (!header.is_object() || !header.contains("fingerprint") || header["fingerprint"] != fingerprint())
        fail("A header fits that doesn't name this configuration's fingerprint.");
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

void writeSeeds(const fs::path& folder)
{
    const std::string header = detail::savedStateHeader(fingerprint(), "5F1C8E2A-6B9D-4C3E-8A7F-0D2B4E6A8C1F", "Demo");
    if (detail::checkSavedStateHeader(header, fingerprint()).verdict != Verdict::fits) fail("The writer's header doesn't fit.");
    // qemu's migration stream starts with its magic "QEVM" and version 3.
    // Appended, not added: GCC 12 at -O3 misreads the sum of two temporaries.
    std::string stream("QEVM\0\0\0\3", 8);
    stream.append(64, '\0');
    corvane::fuzzing::writeFile(folder / "qemu", header + stream);
    corvane::fuzzing::writeFile(folder / "simulated", detail::savedStateHeader(fingerprint(), "vm-1", "A \"quoted\" label/é"));
    corvane::fuzzing::writeFile(folder / "other-configuration",
                                detail::savedStateHeader("cpu=4;memory=1073741824;platform=generic", "vm-1", "Other") + stream);
    corvane::fuzzing::writeFile(folder / "extra-keys",
                                std::string(detail::kSavedStateMagic) + R"({"fingerprint":)" + nlohmann::json(fingerprint()).dump() +
                                    R"(,"label":"x","version":2,"devices":[{"kind":"keyboard"}]})" "\n" + stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }

// What qemu's monitor sends as the QMP client reads it (QMPMessageReader, the
// client's reader thread's own), then each answer as a command's result
// (QMPClient::answerValue): lines cut at their line feeds however the reads
// fall, each within the coding layer's limits. Nothing may crash, hang or
// throw anything but a platform error; an event's data is always an object,
// a refusal is worded as one sentence, and the reader takes nothing after it
// gave up on the monitor, with its reason.
//
// Input: one byte, the size of the monitor's reads (1 to 256 bytes), then
// what the monitor sends.
//
// `qmp_reply_fuzz -write_seeds=<folder>` writes the seed corpus (qemu's
// greeting, answers, refusals and events as qemu words them) into the
// folder and exits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/vz/qmp_client.h"

namespace {

using namespace corvane::vz;
namespace fs = std::filesystem;
using corvane::fuzzing::fail;
using Message = QMPMessageReader::Message;

int fuzzOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t readSize = std::size_t{data[0]} + 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    QMPMessageReader reader;
    std::vector<Message> messages;
    while (!input.empty()) {
        const std::string_view piece = input.substr(0, readSize);
        input.remove_prefix(piece.size());
        messages.clear();
        const auto refusal = reader.take(piece, messages);
        for (auto& message : messages) {
            switch (message.kind) {
            case Message::Kind::event:
                if (!message.body.is_object()) fail("An event's data isn't an object.");
                break;
            case Message::Kind::greeting:
                if (!message.body.is_object() || !message.body.contains("QMP")) fail("A greeting without its key.");
                break;
            case Message::Kind::answer: {
                if (!message.body.is_object()) fail("An answer isn't an object.");
                const bool refused = message.body.contains("error");
                // Handed over whole, as the client's execute() hands its answer.
                try {
                    QMPClient::answerValue("query-status", std::move(message.body));
                    if (refused) fail("A refusal was taken as a result.");
                } catch (const corvane::platform::Error& error) {
                    const std::string text = error.localizedDescription();
                    if (!refused) fail("A result was taken as a refusal.");
                    if (!text.starts_with("qemu refused \"query-status\": ") || text.back() != '.')
                        fail("A refusal isn't worded as one sentence.");
                }
                break;
            }
            }
        }
        if (refusal) {
            if (refusal->empty() || refusal->back() != '.') fail("The reader gave up without a sentence saying why.");
            return 0;
        }
    }
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

void writeSeeds(const fs::path& folder)
{
    auto seed = [&](const char* name, std::uint8_t readSize, const std::string& lines) {
        corvane::fuzzing::writeFile(folder / name, std::string(1, static_cast<char>(readSize)) + lines);
    };
    const std::string greeting =
        R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}, "package": "Debian 1:7.2+dfsg-7"}, "capabilities": ["oob"]}})"
        "\n";
    seed("greeting-and-capabilities", 255, greeting + R"({"return": {}, "id": 1})" "\n");
    seed("status", 17,
         greeting + R"({"return": {"status": "paused", "singlestep": false, "running": false}, "id": 2})" "\r\n" +
             R"({"return": {"actual": 1073741824}, "id": 3})" "\n");
    seed("refusals", 63,
         R"({"error": {"class": "GenericError", "desc": "State blocked by non-migratable device '0000:00:03.0/vhost-user-fs'"}, "id": 4})" "\n"
         R"({"error": {"class": "CommandNotFound", "desc": "The command query-foo has not been found"}, "id": 5})" "\n"
         R"({"error": {"class": "DeviceNotFound", "desc": ""}})" "\n");
    seed("events", 40,
         R"({"timestamp": {"seconds": 1767000000, "microseconds": 123456}, "event": "STOP"})" "\n"
         R"({"timestamp": {"seconds": 1767000001, "microseconds": 5}, "event": "MIGRATION", "data": {"status": "completed"}})" "\n"
         R"({"timestamp": {"seconds": 1767000002, "microseconds": 6}, "event": "DEVICE_DELETED", "data": {"path": "/machine/peripheral/corvane-share", "device": "corvane-share"}})" "\n"
         R"({"timestamp": {"seconds": 1767000003, "microseconds": 7}, "event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})" "\n");
    seed("interleaved", 0,
         greeting + R"({"event": "RESUME", "data": {}, "timestamp": {"seconds": 1, "microseconds": 2}})" "\n" +
             R"({"return": {"name": "old"}, "id": 9999})" "\n" + R"(not json)" "\n" + R"([1, 2])" "\n" +
             R"({"return": [{"id": "balloon0"}], "id": 6})" "\n");
    seed("migration-info", 128,
         R"({"return": {"status": "failed", "error-desc": "No space left on device", "total-time": 120, "ram": {"transferred": 1048576, "remaining": 0, "total": 536870912}}, "id": 7})" "\n");
    seed("deep", 255, R"({"return": )" + std::string(300, '[') + std::string(300, ']') + R"(, "id": 8})" "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }

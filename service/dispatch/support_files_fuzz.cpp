// The files other processes (or a damaged disk) leave in the support folder,
// read by their own readers: a live operation record (operations/<ID>.json),
// the finished ones (operations/history.jsonl), a runner's record
// (runners/<VM ID>.json), the storage locations (locations.json) and the
// custom networks (networks.json).
//
// Input: one byte choosing the file, then its bytes, written where the
// service reads it in a support folder of the fuzzer's own (in memory when
// /dev/shm exists). A reader either reads the file, skips it or fails with
// its own error; it never crashes, and what it reads writes back and reads
// again to the same records.
//
// `support_files_fuzz -write_seeds=<folder>` writes the seed corpus (files
// made by the stores' own writers) into the folder and exits.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "service/core/operation_store.h"
#include "service/core/runner_registry.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "service/dispatch/history_query.h"

namespace {

using namespace corvane;
using namespace corvane::service;
namespace fs = std::filesystem;

// Both IDs are fixed because they become file names: the input has to land at the path the reader
// looks up, and the same input has to take the same path in each run.
constexpr std::string_view kOperationID = "5B0F6C1E-2D3A-4E5F-8A9B-0C1D2E3F4A5B";
constexpr std::string_view kVMID = "7C1F0F9E-3B2A-4D5C-9E8F-0123456789AB";

// These values are the first byte of an input, so their order is part of the corpus format: a kind
// inserted in the middle would hand existing seeds to another reader. kFileKinds has to stay last,
// since it serves as the count.
enum FileKind : std::uint8_t { operation, history, runner, locations, networks, kFileKinds };

using corvane::fuzzing::fail;
using corvane::fuzzing::readFile;
using corvane::fuzzing::writeFile;

void useOwnHome() { corvane::fuzzing::useOwnHome("support-files-fuzz"); }

UUID operationID() { return *UUID::parse(kOperationID); }

// Each path comes from the store that reads it, so the fuzzer can't drift away from the real
// location. useOwnHome has to run first, as the paths lie in the support folder it sets up.
fs::path pathOf(FileKind kind) {
    switch (kind) {
    case operation: return OperationStore::recordPath(operationID());
    case history: return OperationStore::historyPath();
    case runner: return RunnerRegistry::recordPath(std::string(kVMID));
    case locations: return StorageLocationStore::fileURL();
    case networks: return CustomNetworkLibrary::fileURL();
    default: return {};
    }
}

// Compares records and not text, since a reader may accept bytes that its own writer would lay out
// differently. What has to hold is that one encoding decodes to an equal record.
template <class Record>
void roundTrip(const Record& record) {
    const std::string once = encodeJSON(record);
    if (!(decodeJSON<Record>(once) == record)) fail("A record read from a file changed in a round trip.");
}

void readOperation() {
    OperationStore store;
    try {
        if (const auto record = store.load(operationID())) roundTrip(*record);
    } catch (const std::exception&) {
    }
    // Outside the try on purpose of the check: load may fail with an error of its own, but listing
    // has to get past a damaged record, and an exception here would end the run.
    for (const auto& record : store.loadAll()) roundTrip(record);
    for (const auto& record : store.activeRecords())
        if (isFinished(record.state)) fail("A finished record was counted as active.");
}

void readHistory() {
    OperationStore store;
    ActivityHistoryQuery query;
    query.limit = 50;
    const auto all = handleActivityHistory(store, query);
    if (all.records.size() > 50) fail("The history answered more records than its limit.");
    for (const auto& record : all.records) (void)encodeInFieldOrder(record);
    // Sets all the filters together, so the matching code runs as well as the parsing. The two
    // seeded history records fall within this window, as 1748772000 lies between 1.7e9 and 1.8e9,
    // and have ubuntu in their titles, which leaves the limit of 1 something to cut.
    query.query = "ubuntu";
    query.since = Date::fromSecondsSince1970(1.7e9);
    query.until = Date::fromSecondsSince1970(1.8e9);
    query.kinds = std::set<std::string>{"snapshot", "imagePull"};
    query.states = std::set<std::string>{"completed", "failed"};
    query.limit = 1;
    const auto narrow = handleActivityHistory(store, query);
    if (narrow.records.size() > 1) fail("The history answered more records than its limit.");
}

// Through the registry's own reads: a record whose runner doesn't run is
// removed, one of a running process is answered.
void readRunner() {
    const RunnerRegistry registry;
    for (const auto& record : registry.liveRecords()) roundTrip(record);
    if (const auto record = registry.record(std::string(kVMID))) roundTrip(*record);
}

void readLocations() {
    // The reader reports the file's condition as a kind instead of throwing. A readable registry
    // has to survive a round trip, an unreadable one has to say why, and a salvaged part, if there
    // is one, has to encode; other kinds are accepted as they are.
    const auto stored = StorageLocationStore::readStoredRegistry(pathOf(locations));
    using Case = StorageLocationStore::StoredRegistry::Case;
    if (stored.kind == Case::registry) {
        (void)stored.registry.defaultLocation();
        roundTrip(stored.registry);
    } else if (stored.kind == Case::unreadable) {
        if (stored.reason.empty()) fail("An unreadable locations file gave no reason.");
        if (stored.salvaged) (void)encodeJSON(*stored.salvaged);
    }
}

void readNetworks() {
    // There is no try here, so loadNetworks has to cope with a damaged file without throwing.
    for (const auto& network : CustomNetworkLibrary::loadNetworks()) roundTrip(network);
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no file to choose, and size - 1 below would wrap around.
    if (size == 0) return 0;
    useOwnHome();
    // The remainder gives each possible byte a reader: with five kinds, a first byte of 7 gives 7
    // % 5 = 2, the runner's record.
    const auto kind = static_cast<FileKind>(data[0] % kFileKinds);
    const fs::path path = pathOf(kind);
    // An input of one byte writes an empty file, which is a case the readers have to handle too.
    writeFile(path, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    switch (kind) {
    case operation: readOperation(); break;
    case history: readHistory(); break;
    case runner: readRunner(); break;
    case locations: readLocations(); break;
    case networks: readNetworks(); break;
    default: break;
    }
    std::error_code ignored;
    // libFuzzer runs many inputs in one process, so the file has to go or a later input could read
    // it. The error_code form keeps a failed removal from throwing.
    fs::remove(path, ignored);
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

void writeSeed(const fs::path& folder, const std::string& name, FileKind kind, const std::string& bytes) {
    // The mirror of fuzzOneInput: the kind goes first as one byte, and being below kFileKinds it
    // comes through the remainder unchanged. The printed size counts that byte.
    writeFile(folder / name, std::string(1, static_cast<char>(kind)) + bytes);
    std::printf("%s: %zu bytes\n", (folder / name).c_str(), bytes.size() + 1);
}

// Suits a running operation as it stands: the fraction 0.5 agrees with 1 MiB done of 2 MiB, and
// there is no completion date or error. A finished record needs those added, as writeSeeds does.
DurableOperationRecord sampleRecord(DurableOperationKind kind, DurableOperationState state, std::string title) {
    DurableOperationRecord record;
    record.id = operationID();
    record.vmID = std::string(kVMID);
    record.vmName = "Ubuntu Dev";
    record.kind = kind;
    record.state = state;
    record.title = std::move(title);
    record.detail = "Step 2 of 3";
    record.fractionCompleted = 0.5;
    record.completedBytes = 1 << 20;
    record.totalBytes = 2 << 20;
    record.origin = TaskOrigin::gui;
    record.createdAt = Date::fromSecondsSince1970(1748772000.25);
    record.updatedAt = Date::fromSecondsSince1970(1748772060.5);
    return record;
}

void writeSeeds(const fs::path& folder) {
    // Has to come before the stores are used, because the writers below save into the current
    // support folder and then read the seeds back from it.
    useOwnHome();

    // A live record and the history, as the store writes them.
    {
        OperationStore store;
        store.update(sampleRecord(DurableOperationKind::snapshot, DurableOperationState::running, "Taking snapshot"));
        writeSeed(folder, "operation-running", operation, readFile(pathOf(operation)));
        std::string lines;
        for (auto state : {DurableOperationState::completed, DurableOperationState::failed}) {
            auto record = sampleRecord(DurableOperationKind::imagePull, state, "Downloading ubuntu-24.04");
            // Replaces the fixed ID from sampleRecord, so the two history lines are separate
            // operations.
            record.id = UUID::random();
            record.completedAt = record.updatedAt;
            if (state == DurableOperationState::failed) record.errorMessage = "The server closed the connection.";
            lines += encodeInFieldOrder(record) + "\n";
        }
        // Valid JSON that isn't a record, so the corpus starts with a line the history reader has
        // to pass over.
        lines += "{\"not\":\"a record\"}\n";
        writeSeed(folder, "history", history, lines);
    }

    RunnerRecord record;
    record.vmID = std::string(kVMID);
    record.pid = 4242;
    record.socketPath = "/tmp/runners/vm.sock";
    record.startedAt = Date::fromSecondsSince1970(1738316467.123);
    record.version = "1.4.2 (812)";
    writeSeed(folder, "runner", runner, encodeJSON(record));

    (void)StorageLocationStore::loadOrCreateRegistry();
    writeSeed(folder, "locations-default", locations, readFile(pathOf(locations)));
    // Changes the registry file made just above, so the first seed has to be read before this
    // runs. The second seed then holds an added location that is also the default.
    StorageLocationStore::mutate([](StorageLocationRegistry& registry) {
        StorageLocation external;
        external.id = UUID::random();
        external.name = "External SSD";
        external.url = "/Volumes/External SSD/Corvane";
        registry.locations.push_back(external);
        registry.defaultLocationID = external.id;
    });
    writeSeed(folder, "locations-two", locations, readFile(pathOf(locations)));

    // This network sets only an ID and a name, while the next one fills in most of its fields, so
    // one seed covers a sparse record and a full one.
    CustomNetworkConfig shared;
    shared.id = UUID::random();
    shared.name = "Lab";
    CustomNetworkConfig hostOnly;
    hostOnly.id = UUID::random();
    hostOnly.name = "Isolated";
    hostOnly.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    hostOnly.ipv4Subnet = "192.168.77.0";
    hostOnly.ipv4Mask = "255.255.255.0";
    hostOnly.mtu = 1500;
    // The reservation and the port forward below name the same guest address, which lies inside
    // the subnet set above.
    hostOnly.dhcpReservations.push_back({UUID::random(), "52:54:00:12:34:56", "192.168.77.10"});
    NetworkPortForwardRule rule;
    rule.id = UUID::random();
    rule.externalPort = 8080;
    rule.internalAddress = "192.168.77.10";
    rule.internalPort = 80;
    hostOnly.portForwards.push_back(rule);
    CustomNetworkLibrary::writeNetworks({shared, hostOnly});
    writeSeed(folder, "networks", networks, readFile(pathOf(networks)));
}

}  // namespace

// libFuzzer calls this once before the first input, which is where the seed option has to be
// caught. writeSeeds is handed over as a callback and runs only when asked for.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }

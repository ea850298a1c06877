// What the typed coding of a large reply costs next to plain JSON handling:
// encoding and decoding a `library` reply of 1,000 VM summaries, beside
// nlohmann's own parse and dump of the very same bytes. The run ends with the
// ratio (typed encode + decode) / (plain parse + dump); the typed codec aims
// to stay within twice the plain cost.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "protocol/payloads/payload_test_samples.h"
#include "protocol/requests/corvane_response.h"
#include "protocol/requests/protocol_coder.h"

namespace {

using namespace corvane;

LibraryPayload makeLibrary(std::size_t count) {
    LibraryPayload library = samples::library();
    library.vms.clear();
    for (std::size_t i = 0; i < count; ++i) {
        VMSummaryPayload vm = samples::vmSummary();
        vm.id = UUID::random().string();
        vm.name = "VM " + std::to_string(i) + " – développement";
        vm.bundlePath = "/Users/me/VMs/VM " + std::to_string(i) + ".corvane";
        vm.state = i % 3 == 0 ? "running" : "stopped";
        if (i % 2 == 0) {
            vm.restoreFailure.reset();
            vm.snapshots.reset();
        }
        library.vms.push_back(std::move(vm));
    }
    return library;
}

const LibraryPayload& library() {
    static const LibraryPayload value = makeLibrary(1000);
    return value;
}

const std::string& libraryBytes() {
    static const std::string bytes = CorvaneProtocolCoder::encode(library());
    return bytes;
}

void BM_TypedEncode(benchmark::State& state) {
    for (auto _ : state) {
        std::string bytes = CorvaneProtocolCoder::encode(library());
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * libraryBytes().size()));
}
BENCHMARK(BM_TypedEncode)->Unit(benchmark::kMillisecond);

void BM_TypedDecode(benchmark::State& state) {
    for (auto _ : state) {
        LibraryPayload decoded = CorvaneProtocolCoder::decode<LibraryPayload>(libraryBytes());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * libraryBytes().size()));
}
BENCHMARK(BM_TypedDecode)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json json = nlohmann::json::parse(libraryBytes());
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * libraryBytes().size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_PlainDump(benchmark::State& state) {
    const nlohmann::json json = nlohmann::json::parse(libraryBytes());
    for (auto _ : state) {
        std::string bytes = json.dump();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * libraryBytes().size()));
}
BENCHMARK(BM_PlainDump)->Unit(benchmark::kMillisecond);

// The typed codec's parts, to see where its time goes. The wire encoder
// writes records with a field table straight to text; the tree and its
// writer are what stored files and hand-written records still go through.
void BM_TypedToTree(benchmark::State& state) {
    for (auto _ : state) {
        Json json = library().toJSON();
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_TypedToTree)->Unit(benchmark::kMillisecond);

void BM_TypedWriteTree(benchmark::State& state) {
    const Json json = library().toJSON();
    for (auto _ : state) {
        std::string bytes = writeJSON(json, JSONStyle::compact);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_TypedWriteTree)->Unit(benchmark::kMillisecond);

void BM_TypedParse(benchmark::State& state) {
    for (auto _ : state) {
        Json json = parseJSON(libraryBytes());
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_TypedParse)->Unit(benchmark::kMillisecond);

void BM_TypedFromTree(benchmark::State& state) {
    const Json json = parseJSON(libraryBytes());
    for (auto _ : state) {
        LibraryPayload decoded = fromJSON<LibraryPayload>(json);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_TypedFromTree)->Unit(benchmark::kMillisecond);

// The whole reply path of the service and the reader: payload to response
// bytes (base64 inside JSON), and back.
void BM_TypedReplyRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        const std::string reply = encodeResponse(CorvaneResponse::encoding(library()));
        const CorvaneResponse response = decodeResponse(reply);
        LibraryPayload decoded = CorvaneProtocolCoder::decode<LibraryPayload>(response.resultData->data);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_TypedReplyRoundTrip)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's time per iteration beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; without, its one run.
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            auto& entry = times[run.run_name.function_name];
            if (median || (run.run_type == Run::RT_Iteration && !entry.fromMedian))
                entry = {run.GetAdjustedRealTime(), median};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Time {
        double milliseconds = 0;
        bool fromMedian = false;
    };
    std::map<std::string, Time> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The typed decoder must read back what it wrote before its time means anything.
    if (!(CorvaneProtocolCoder::decode<LibraryPayload>(libraryBytes()) == library())) {
        std::fprintf(stderr, "The library reply does not read back equal.\n");
        return 1;
    }
    std::printf("library reply: %zu VM summaries, %zu bytes\n", library().vms.size(),
                libraryBytes().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& t = reporter.times;
    const auto has = [&](const char* name) { return t.count(name) != 0; };
    if (has("BM_TypedEncode") && has("BM_TypedDecode") && has("BM_PlainParse") && has("BM_PlainDump")) {
        const double typed = t.at("BM_TypedEncode").milliseconds + t.at("BM_TypedDecode").milliseconds;
        const double plain = t.at("BM_PlainParse").milliseconds + t.at("BM_PlainDump").milliseconds;
        std::printf("typed encode + decode: %.3f ms; plain parse + dump: %.3f ms; ratio %.2f (target <= 2.00)\n",
                    typed, plain, typed / plain);
    }
    return 0;
}

// The storage browser's rows for a location of 10,000 entries beside one of
// 1,000: the recursive kind and text filter and the multi-key sort that run
// on every draw, by name (with a query) and by size. Targets: under 50 ms for
// 10,000 entries, and growth the sort allows: the time per n log2 n at 10,000
// at most 1.2x that at 1,000 (the ratio of the times at most 1.2 x 13.33, for
// the sort's n log n grows 13.33x from 1,000 to 10,000; a linear bound of 12x
// fails a sort that does its work exactly). Prints the medians and the ratios, and
// for comparison the same rows made as copies of the entries (what a draw
// cost while the table held copies: the allocator's work grows faster than
// the entries).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/snapshots/storage_browser_model.h"

namespace {

using namespace corvane;
using namespace corvane::app;
using Kind = StorageEntry::Kind;

StorageEntry sampleEntry(int index, Kind kind)
{
    StorageEntry entry;
    entry.kind = kind;
    const std::string name = (index % 3 ? "vm-" : "Build ") + std::to_string((index * 7919) % 100000);
    entry.displayName = name;
    entry.fileName = kind == Kind::other ? name + ".img" : name + ".corvane";
    entry.url = "/Volumes/VMs/" + entry.fileName;
    if (kind == Kind::vm || kind == Kind::templateBundle) entry.snapshotCount = index % 4;
    // Every tenth entry is not measured yet.
    if (index % 10) {
        StorageEntry::Sizes sizes;
        sizes.apparentBytes = (static_cast<std::int64_t>(index) * 104729) % (64ll << 30);
        sizes.allocatedBytes = sizes.apparentBytes / 3;
        sizes.privateBytes = sizes.allocatedBytes / 2;
        entry.sizes = sizes;
    }
    return entry;
}

// A location of `count` entries: VMs, other files and a Templates folder
// holding a tenth of them.
StorageScan sampleScan(int count)
{
    StorageScan scan;
    scan.locationURL = "/Volumes/VMs";
    StorageEntry templates;
    templates.kind = Kind::templatesFolder;
    templates.displayName = templates.fileName = "Templates";
    templates.isDirectory = true;
    templates.children = std::vector<StorageEntry>{};
    for (int index = 0; index < count; ++index) {
        if (index % 10 == 0) templates.children->push_back(sampleEntry(index, Kind::templateBundle));
        else scan.entries.push_back(sampleEntry(index, index % 4 ? Kind::vm : Kind::other));
    }
    scan.entries.push_back(std::move(templates));
    return scan;
}

// Other work between two draws (painting, the event loop, other programs)
// leaves little of the location in the processor's caches: each measured
// draw starts after 32 MiB were written, for 1,000 entries as for 10,000.
// Otherwise 1,000 entries stay cached from the draw before while 10,000 do
// not, and the ratio measures the cache instead of the work.
void evictCaches()
{
    static std::vector<char> sweep(32u << 20);
    for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Milliseconds of one draw's rows, the median of `rounds`; as copies of the
// entries when `copies` is set.
double medianRows(const StorageScan& scan, const std::string& query, const StorageSortOrder& order, int rounds,
                  bool cold, bool copies = false)
{
    std::vector<double> times;
    std::size_t kept = 0;
    for (int round = 0; round < rounds; ++round) {
        if (cold) evictCaches();
        const auto start = std::chrono::steady_clock::now();
        kept += copies ? visibleStorageEntries(scan, query, StorageKindFilter::all, order).size()
                       : visibleStorageRows(scan, query, StorageKindFilter::all, order).size();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (kept == 0) std::printf("(no rows kept)\n");
    return median(times);
}

// How much more a sort of n log n work does at 10,000 entries than at 1,000
// (13.33x), and the slack over it the targets give, as the linear bound of
// 12x gave 1.2x over 10x.
const double kSortGrowth = (10000.0 * std::log2(10000.0)) / (1000.0 * std::log2(1000.0));
constexpr double kSlack = 1.2;

}  // namespace

int main()
{
    const StorageScan small = sampleScan(1000);
    const StorageScan large = sampleScan(10000);
    struct Case {
        const char* name;
        std::string query;
        StorageSortOrder order;
    };
    const Case cases[] = {
        {"by name, query \"vm\"", "vm", {{StorageColumn::name, true}, {StorageColumn::size, false}}},
        {"by size, no query", "", {{StorageColumn::size, false}, {StorageColumn::name, true}}},
    };
    // The floor: a row for each of the location's entries as they are,
    // which every draw makes at least.
    const auto floorTime = [](const StorageScan& scan, int rounds) {
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            evictCaches();
            const auto start = std::chrono::steady_clock::now();
            std::vector<StorageRow> rows;
            rows.reserve(scan.entries.size());
            for (const auto& entry : scan.entries) rows.push_back({&entry, std::nullopt});
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (rows.empty()) std::printf("(empty)\n");
        }
        return median(times);
    };
    const double floorSmall = floorTime(small, 41);
    const double floorLarge = floorTime(large, 21);
    std::printf("%-24s 1,000: %7.3f ms   10,000: %7.3f ms   ratio %5.2fx\n", "floor: a row per entry", floorSmall,
                floorLarge, floorLarge / floorSmall);
    // Medians of 1,000 and of 10,000 entries, alternating so both sizes meet
    // the machine's load alike.
    const auto measure = [&](const Case& c, bool cold, bool copies, int rounds) {
        std::vector<double> thousands, tenThousands;
        for (int round = 0; round < rounds; ++round) {
            thousands.push_back(medianRows(small, c.query, c.order, 9, cold, copies));
            tenThousands.push_back(medianRows(large, c.query, c.order, 3, cold, copies));
        }
        return std::pair{median(thousands), median(tenThousands)};
    };
    bool met = true;
    for (const auto& c : cases) {
        const auto [thousand, tenThousand] = measure(c, true, false, 15);
        const double ratio = tenThousand / thousand;
        // Per element of the sort's work: 1.0 when the time grows exactly as n log n.
        const double perSortElement = ratio / kSortGrowth;
        const bool ok = tenThousand < 50 && perSortElement <= kSlack;
        met = met && ok;
        std::printf("%-24s 1,000: %7.3f ms   10,000: %7.3f ms   ratio %5.2fx   per n log n %4.2fx   %s\n", c.name,
                    thousand, tenThousand, ratio, perSortElement,
                    ok ? "within (< 50 ms, <= 1.2x per n log n, i.e. <= 16.0x)"
                       : "OUTSIDE the targets (< 50 ms, <= 1.2x per n log n, i.e. <= 16.0x)");
    }
    // For comparison: each draw right after the one before (1,000 entries
    // stay cached, 10,000 don't), and the rows as copies of the entries.
    for (const auto& c : cases) {
        const auto [thousand, tenThousand] = measure(c, false, false, 5);
        std::printf("warm: %-18s 1,000: %7.3f ms   10,000: %7.3f ms   ratio %5.2fx   (for comparison)\n", c.name,
                    thousand, tenThousand, tenThousand / thousand);
    }
    for (const auto& c : cases) {
        const auto [thousand, tenThousand] = measure(c, true, true, 5);
        std::printf("as copies: %-13s 1,000: %7.3f ms   10,000: %7.3f ms   ratio %5.2fx   (for comparison)\n", c.name,
                    thousand, tenThousand, tenThousand / thousand);
    }
    return met ? 0 : 1;
}

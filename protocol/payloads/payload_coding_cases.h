// The cases of the payload coding tests: a sample of each reply payload with
// the keys it requires and those it may leave out. The samples' codings are
// most of the tests' compile time, so the cases are defined in two sources,
// payload_coding_cases_test.cpp and payload_coding_test.cpp.
#pragma once

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "protocol/payloads/payload_test_samples.h"

namespace corvane::payload_coding {

// A sample written, read back and written again, as texts so that a failure
// shows what changed.
struct RoundTrip {
    std::string sample;   // the sample, compact
    std::string compact;  // read from the compact text, written compact
    std::string pretty;   // read from the pretty text, written compact
    bool equal = false;        // both values read back == the sample
    bool hashesAlike = false;  // and hash like it
};

struct PayloadCase {
    std::string name;
    Json sample;  // the encoding of a sample with every optional field filled
    std::set<std::string> required;
    std::set<std::string> optional;
    // Decodes then encodes again; throws what decoding throws.
    std::function<Json(const Json&)> reencode;
    std::function<Json(std::string_view)> reencodeBytes;
    std::function<RoundTrip()> roundTrips;
};

// Test names already carry the case; print only its name on failure.
inline void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

template <class T>
PayloadCase makeCase(std::string name, const T& sample, std::set<std::string> required,
                     std::set<std::string> optional) {
    PayloadCase c;
    c.name = std::move(name);
    c.sample = sample.toJSON();
    c.required = std::move(required);
    c.optional = std::move(optional);
    c.reencode = [](const Json& json) { return fromJSON<T>(json).toJSON(); };
    c.reencodeBytes = [](std::string_view bytes) { return decodeJSON<T>(bytes).toJSON(); };
    c.roundTrips = [sample] {
        const T compact = decodeJSON<T>(encodeJSON(sample));
        const T pretty = decodeJSON<T>(encodeJSON(sample, JSONStyle::pretty));
        const std::hash<T> hash;
        return RoundTrip{encodeJSON(sample), encodeJSON(compact), encodeJSON(pretty),
                         compact == sample && pretty == sample,
                         hash(compact) == hash(sample) && hash(pretty) == hash(sample)};
    };
    return c;
}

// Keys and their required/optional split as the record definitions fix them:
// the cloud images, macOS installers, runners, the service and the library
// (payload_coding_cases_test.cpp)...
std::vector<PayloadCase> imageServiceAndRunnerCases();
// ...and the VMs, guests, snapshots, NVRAM, firewall and installs
// (payload_coding_test.cpp).
std::vector<PayloadCase> vmSnapshotAndInstallCases();

inline std::vector<PayloadCase> allCases() {
    auto cases = imageServiceAndRunnerCases();
    for (auto& c : vmSnapshotAndInstallCases()) cases.push_back(std::move(c));
    return cases;
}

}  // namespace corvane::payload_coding

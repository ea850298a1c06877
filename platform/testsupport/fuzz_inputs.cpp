/*
 * Replays stored fuzz inputs through a fuzz target's entry function inside an ordinary test. The
 * inputs are a target's seed corpus followed by its regression files, each set sorted by path so
 * that runs go in the same order. A missing seed corpus fails the test but doesn't stop the
 * replay.
 */
#include "platform/testsupport/fuzz_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

void collect(const fs::path& dir, std::vector<fs::path>& into) {
    std::error_code error;
    // A folder that doesn't exist adds nothing, so a target without regressions is fine.
    if (!fs::is_directory(dir, error)) return;
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) found.push_back(entry.path());
    // Directory iteration has no defined order. Sorting before the append keeps the earlier
    // folder's files in front.
    std::sort(found.begin(), found.end());
    into.insert(into.end(), found.begin(), found.end());
}

std::vector<std::uint8_t> contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<fs::path> fuzzInputsOf(const fs::path& folder, std::string_view target) {
    std::vector<fs::path> inputs;
    collect(folder / "fuzz_corpus" / target, inputs);
    collect(folder / "fuzz_regressions" / target, inputs);
    return inputs;
}

void feedFuzzInputs(const fs::path& folder, std::string_view target, FuzzEntry entry) {
    const fs::path corpus = folder / "fuzz_corpus" / target;
    std::vector<fs::path> seeds;
    collect(corpus, seeds);
    // Looks at the corpus alone, as regression files would otherwise hide that it is empty.
    if (seeds.empty())
        ADD_FAILURE() << "The fuzz target " << target << " has no seed corpus in " << corpus.string()
                      << "; add a few small valid inputs there.";
    for (const fs::path& input : fuzzInputsOf(folder, target)) {
        // Named first, so that a crash report says which input it was.
        std::printf("%s\n", fs::relative(input, folder).c_str());
        // Buffered output would be lost if the entry crashed.
        std::fflush(stdout);
        const std::vector<std::uint8_t> bytes = contentsOf(input);
        // libFuzzer never passes a null pointer, not even for an empty input.
        static const std::uint8_t kNothing = 0;
        entry(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
    }
}

}  // namespace corvane::testing

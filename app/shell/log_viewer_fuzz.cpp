// The log viewer's two readers of outside bytes, chosen by the first byte:
// even, the source a window restores from its saved state (LogSource's JSON:
// one case, a runner's VM by its UUID, or a refusal, and a source read gives
// back its own JSON; the second byte 0 mod 4 takes the bytes as they come,
// anything else an object drawn from them); odd, the tail of a log file (its lines valid UTF-8, the
// cut first line dropped when the next byte is odd, none holding a line
// feed), then filtered by the text of its first line and coloured, as the
// window shows them.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/log_viewer.h"
#include "base/utf8.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using namespace corvane::app;
    using corvane::fuzzing::fail;
    if (size < 2) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 2 == 0) {
        static const std::vector<std::string> keys = {"gui", "service", "runner", "_0"};
        static const std::vector<std::string> texts = {"AAAAAAAA-1111-2222-3333-444444444444"};
        const std::string drawn = data[1] % 4 == 0 ? std::string() : corvane::fuzzing::jsonDocumentFrom(bytes, keys, texts);
        try {
            const LogSource source = LogSource::fromJSON(data[1] % 4 == 0 ? bytes : std::string_view(drawn));
            if (LogSource::fromJSON(source.json()) != source) fail("A source that doesn't read back as itself.");
            if (source.kind() == LogSource::Kind::runner) {
                if (!source.vmID() || source.fileName() != source.vmID()->string() + "-runner.log")
                    fail("A runner's log that isn't its VM's.");
            }
            (void)missingLogPlaceholder(source);
        } catch (const LogSourceDecodingError&) {
        } catch (const std::invalid_argument&) {
        }
        return 0;
    }
    const bool cut = data[1] % 2 == 1;
    const auto lines = logLinesOfTail(bytes, cut);
    if (lines.empty()) fail("A read of a tail without a line.");
    for (const auto& line : lines) {
        if (line.find('\n') != std::string::npos) fail("A line that holds a line feed.");
        if (repairedUTF8(line) != line) fail("A line that isn't valid UTF-8.");
        (void)logLineColour(line);
    }
    const std::string_view filter = lines.front();
    const auto visible = visibleLogLines(lines, filter.substr(0, 16));
    if (visible.size() > lines.size()) fail("More visible lines than lines.");
    (void)joinedLogLines(visible);
    (void)logLineCountText(visible.size());
    LogViewerState state;
    LogSnapshot snapshot;
    snapshot.lines = lines;
    // A first read always shows: the state had no lines.
    if (!state.apply(snapshot) || state.lines != lines) fail("A first read not shown.");
    return 0;
}

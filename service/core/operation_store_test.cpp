/*
 * Runs the operation store against real files in a temporary home and checks what ends up on disk.
 * A record enters through update, mutate or save: while its state is live it has a JSON file of
 * its own, and once the state is final it becomes one line of the shared history and the live file
 * goes away. The tests read both places back, through the store or as raw bytes, and compare them
 * with the record the call returned. Later tests put the history into awkward states (just at its
 * size cap, torn by a kill, cut in half) and check that the next append still gives a whole line.
 */
#include "service/core/operation_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using State = DurableOperationState;

// Leaves sequence and completedAt unset, so a value found there after update was put in by the
// store. The fixed creation time is 2023-11-14T22:13:20.000Z, and the random id keeps two records
// of one test from sharing a live file.
DurableOperationRecord makeRecord(State state, std::string vmID = "VM-1") {
    DurableOperationRecord record;
    record.id = UUID::random();
    record.vmID = std::move(vmID);
    record.kind = DurableOperationKind::snapshot;
    record.state = state;
    record.title = "Snapshot";
    record.createdAt = Date::fromMillisecondsSince1970(1'700'000'000'000);
    record.updatedAt = record.createdAt;
    return record;
}

// Line feeds are stripped, and a last piece without one still counts as a line. A file that does
// not exist fails the first getline and gives an empty result, so callers may poll before the
// history has been created.
std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> result;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class OperationStoreTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts in a home of its
    // own and sees no records of the test before.
    testing::TempHome home_;
};

TEST_F(OperationStoreTest, LiveRecordGetsItsOwnFileAndKeepsTheFirstCreationTime) {
    OperationStore store;
    auto record = makeRecord(State::running);
    const auto first = store.update(record);
    // Spelled out here instead of taken from recordPath, so that a change of the folder or the
    // name on disk makes this test fail.
    const auto path = home_.supportDirectory() / "operations" / (record.id.string() + ".json");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(first.createdAt, record.createdAt);
    // The file name uses the upper-case form.
    EXPECT_EQ(path.filename().string().substr(0, 36), record.id.string());

    // The second update carries 5 ms after 1970 as its creation time. The store has to answer with
    // the time it already holds for this id, while still taking the new detail.
    record.createdAt = Date::fromMillisecondsSince1970(5);
    record.detail = "Halfway";
    const auto second = store.update(record);
    EXPECT_EQ(second.createdAt, first.createdAt);
    EXPECT_EQ(*store.load(record.id), second);
    EXPECT_EQ(*second.sequence, *first.sequence + 1);
}

TEST_F(OperationStoreTest, SequencesStartAtTheStoreCreationInMillisecondsAndGrowByOne) {
    // The two clock readings enclose the construction of the store, whose first number is its
    // creation time plus one. With before = 1000 and after = 1003, the first sequence may be 1001
    // to 1004; the second record then gets exactly one more, although it has another id.
    const auto before = static_cast<std::uint64_t>(Date::now().millisecondsSince1970());
    OperationStore store;
    const auto after = static_cast<std::uint64_t>(Date::now().millisecondsSince1970());
    const auto a = store.update(makeRecord(State::running));
    const auto b = store.update(makeRecord(State::queued));
    ASSERT_TRUE(a.sequence && b.sequence);
    EXPECT_GE(*a.sequence, before + 1);
    EXPECT_LE(*a.sequence, after + 1);
    EXPECT_EQ(*b.sequence, *a.sequence + 1);
}

TEST_F(OperationStoreTest, FinalRecordGoesToTheHistoryWithItsCompletionTime) {
    OperationStore store;
    auto record = makeRecord(State::running);
    store.update(record);
    record.state = State::completed;
    const auto stored = store.update(record);
    // Finishing moves the record: its live file must be gone once the history has the line, or the
    // operation would be found in both places.
    EXPECT_FALSE(fs::exists(OperationStore::recordPath(record.id)));
    ASSERT_TRUE(stored.completedAt);
    EXPECT_EQ(*stored.completedAt, stored.updatedAt);
    const auto history = lines(OperationStore::historyPath());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(decodeJSON<DurableOperationRecord>(history[0]), stored);
    // Compares the whole file, so a missing line feed or stray bytes around the line fail here,
    // which the line count above would not show.
    EXPECT_EQ(*platform::tryReadFile(OperationStore::historyPath()), history[0] + "\n");

    // One with a completion time keeps it; one that never had a live file is appended too.
    auto other = makeRecord(State::failed);
    // A time that cannot be mistaken for the present: if the store overwrote it with the time of
    // the update, the next check would fail.
    other.completedAt = Date::fromMillisecondsSince1970(42);
    EXPECT_EQ(*store.update(other).completedAt, Date::fromMillisecondsSince1970(42));
    EXPECT_EQ(lines(OperationStore::historyPath()).size(), 2u);
}

// A history line is the record in its own field order, on one line with
// its line feed; the live file of the same record keeps its keys sorted.
TEST_F(OperationStoreTest, HistoryLinesKeepTheRecordsFieldOrder) {
    const UUID id = *UUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    const Date created = Date::fromMillisecondsSince1970(1'700'000'000'000);
    const Date updated = Date::fromMillisecondsSince1970(1'700'000'001'250);
    DurableOperationRecord minimal;
    minimal.id = id;
    minimal.kind = DurableOperationKind::clone;
    minimal.state = State::cancelled;
    minimal.title = "Clone";
    minimal.createdAt = created;
    minimal.updatedAt = updated;

    // Starts from the minimal record and sets each optional field as well, so the two cases differ
    // only in what is assigned below. The update time is 1250 ms after the creation, which shows
    // as 20.000Z against 21.250Z in the text.
    DurableOperationRecord full = minimal;
    full.vmID = "VM-7";
    full.kind = DurableOperationKind::fileTransfer;
    full.state = State::completed;
    full.title = "File Transfer";
    full.detail = "Copied to /tmp/a";
    full.mode = "push";
    full.fractionCompleted = 0.5;
    full.runnerPID = 4242;
    full.errorMessage = "None";
    full.resultID = "R-1";
    full.completedAt = updated;
    full.origin = TaskOrigin::cli;
    full.vmName = "Build box";
    full.isInstantaneous = true;
    full.completedBytes = 10;
    full.totalBytes = 20;
    full.subject = "notes.txt";
    full.sequence = 99;

    struct Case {
        const char* name;
        DurableOperationRecord record;
        std::string line;
    };
    // The raw string pieces join into one line without breaks. They pin the format byte for byte:
    // slashes are escaped as \/, optional fields without a value are left out rather than written
    // as null, and origin and isInstantaneous appear even with their defaults.
    const std::vector<Case> cases = {
        {"every field", full,
         R"({"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","vmID":"VM-7","kind":"fileTransfer",)"
         R"("state":"completed","title":"File Transfer","detail":"Copied to \/tmp\/a","mode":"push",)"
         R"("fractionCompleted":0.5,"runnerPID":4242,"errorMessage":"None","resultID":"R-1",)"
         R"("createdAt":"2023-11-14T22:13:20.000Z","updatedAt":"2023-11-14T22:13:21.250Z",)"
         R"("completedAt":"2023-11-14T22:13:21.250Z","origin":"cli","vmName":"Build box",)"
         R"("isInstantaneous":true,"completedBytes":10,"totalBytes":20,"subject":"notes.txt",)"
         R"("sequence":99})"},
        {"only what is always written", minimal,
         R"({"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","kind":"clone","state":"cancelled",)"
         R"("title":"Clone","createdAt":"2023-11-14T22:13:20.000Z",)"
         R"("updatedAt":"2023-11-14T22:13:21.250Z","origin":"unknown","isInstantaneous":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder gives each case an empty history, so the file can be compared with a
        // single line.
        fs::remove_all(OperationStore::folder());
        OperationStore store;
        {
            // The caller holds the lock around save, unlike update and mutate, which are called
            // without it. Save also writes the record as given: the sequence stays 99 in the first
            // case, and the cancelled record of the second gets neither a sequence nor a
            // completion time.
            const std::lock_guard guard(store.lock());
            store.save(c.record);
        }
        EXPECT_EQ(platform::readFile(OperationStore::historyPath()), c.line + "\n");
    }

    // The live file of a record is written as before: indented, keys sorted.
    fs::remove_all(OperationStore::folder());
    fs::create_directories(OperationStore::folder());
    OperationStore store;
    DurableOperationRecord live = minimal;
    live.state = State::running;
    live.vmID = "VM-7";
    {
        const std::lock_guard guard(store.lock());
        store.save(live);
    }
    // In the live file the keys are in alphabetical order, with a space on both sides of the colon
    // and no line feed after the closing brace. The same data as a history line starts with id and
    // has no spaces between its tokens.
    EXPECT_EQ(platform::readFile(OperationStore::recordPath(id)),
              "{\n"
              "  \"createdAt\" : \"2023-11-14T22:13:20.000Z\",\n"
              "  \"id\" : \"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9\",\n"
              "  \"isInstantaneous\" : false,\n"
              "  \"kind\" : \"clone\",\n"
              "  \"origin\" : \"unknown\",\n"
              "  \"state\" : \"running\",\n"
              "  \"title\" : \"Clone\",\n"
              "  \"updatedAt\" : \"2023-11-14T22:13:21.250Z\",\n"
              "  \"vmID\" : \"VM-7\"\n"
              "}");
}

TEST_F(OperationStoreTest, HistoryRotatesWhenItReachesEightMebibytes) {
    struct Case {
        const char* name;
        std::uint64_t sizeAfterAppend;
        bool rotates;
    };
    // The two sizes sit on either side of the limit, so a comparison that is off by one byte fails
    // one of the cases.
    const Case cases[] = {
        {"one byte below the cap is kept", kMaxHistoryBytes - 1, false},
        {"exactly the cap rotates", kMaxHistoryBytes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(OperationStore::folder());
        fs::create_directories(OperationStore::folder());
        // An ofstream does not create folders, which is why the operations folder is made first.
        // These 15 bytes stand for an older rotated history, to show whether a rotation replaces
        // it.
        std::ofstream(OperationStore::rotatedHistoryPath()) << "old generation\n";
        const auto record = makeRecord(State::cancelled);
        // Measure one appended line, then pad the file (with one whole line,
        // as a history holds) so that the append lands exactly.
        OperationStore measuring;
        // The measured record and the one appended later must encode to the same length. Both come
        // from makeRecord with the same state, and they differ only in values of equal width, such
        // as the id.
        measuring.update(makeRecord(State::cancelled));
        const auto lineSize = fs::file_size(OperationStore::historyPath());
        fs::remove(OperationStore::historyPath());
        {
            std::ofstream pad(OperationStore::historyPath(), std::ios::binary);
            // With a line of 300 bytes and a target of T, this writes T - 301 letters and one line
            // feed, so T - 300 bytes, and the append brings the file to exactly T. Without the
            // line feed the padding would count as a torn line and be cut off by the append.
            pad << std::string(c.sizeAfterAppend - lineSize - 1, 'x') << '\n';
        }
        measuring.update(record);
        if (c.rotates) {
            EXPECT_FALSE(fs::exists(OperationStore::historyPath()));
            // The exact size shows that the full history took the place of the old generation: had
            // it been added to that file, the result would be 15 bytes longer. The history path
            // itself stays empty until the next finished record.
            EXPECT_EQ(fs::file_size(OperationStore::rotatedHistoryPath()), c.sizeAfterAppend);
        } else {
            EXPECT_EQ(fs::file_size(OperationStore::historyPath()), c.sizeAfterAppend);
            EXPECT_EQ(*platform::tryReadFile(OperationStore::rotatedHistoryPath()),
                      "old generation\n");
        }
    }
}

TEST_F(OperationStoreTest, MutateOfAnUnknownIdFailsWithoutCallback) {
    OperationStore store;
    int calls = 0;
    store.setOnChange([&](const DurableOperationRecord&) { ++calls; });
    const auto id = UUID::random();
    // Caught by hand instead of with EXPECT_THROW, because the code and the message of the error
    // are both checked. FAIL covers the path on which nothing is thrown.
    try {
        store.mutate(id, [](DurableOperationRecord&) {});
        FAIL() << "mutate succeeded";
    } catch (const ServiceError& error) {
        EXPECT_TRUE(error.is(ServiceErrorCode::notFound));
        EXPECT_EQ(error.localizedDescription(), "Operation not found: " + id.string());
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(OperationStoreTest, MutateAdvancesAndCallsBackOutsideTheLock) {
    OperationStore store;
    std::vector<DurableOperationRecord> seen;
    store.setOnChange([&](const DurableOperationRecord& record) {
        // The callback may read the store: the lock is free here.
        ASSERT_TRUE(store.lock().try_lock());
        // Given back at once; otherwise the store would meet a lock still held in its next call. A
        // failed ASSERT above leaves only this lambda, so the record is not noted and the count of
        // seen records fails too.
        store.lock().unlock();
        seen.push_back(record);
    });
    const auto record = store.update(makeRecord(State::running));
    // The function edits the stored record in place, and mutate then treats it as update would:
    // the state is now final, so the record gets the next sequence and a completion time and
    // leaves its live file. The returned record is the one the callback saw.
    const auto done = store.mutate(record.id, [](DurableOperationRecord& r) {
        r.state = State::completed;
        r.detail = "Snapshot created";
    });
    // One call from update and one from mutate.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], done);
    EXPECT_EQ(*done.detail, "Snapshot created");
    EXPECT_EQ(*done.sequence, *record.sequence + 1);
    EXPECT_TRUE(done.completedAt);
    // A finished record lives only in the history, and load looks at live files, so it gives an
    // empty result here rather than an error.
    EXPECT_FALSE(store.load(record.id));
}

TEST_F(OperationStoreTest, LoadAllSkipsBrokenFilesAndHistoryAndFiltersByVM) {
    OperationStore store;
    EXPECT_TRUE(store.loadAll().empty());  // no folder yet
    const auto older = store.update(makeRecord(State::running, "A"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto newer = store.update(makeRecord(State::queued, "B"));
    // Goes straight to the history, so it must be absent both from the full list and from the list
    // for VM A.
    store.update(makeRecord(State::completed, "A"));
    auto noVM = makeRecord(State::running);
    noVM.vmID.reset();
    store.update(noVM);
    {
        std::ofstream broken(OperationStore::folder() / (UUID::random().string() + ".json"));
        broken << "{ not json";
    }
    const auto all = store.loadAll();
    // Of the five records and files made above, the older, the newer and the one without a VM are
    // left; the completed one and the broken file do not count.
    ASSERT_EQ(all.size(), 3u);
    // The list is ordered with the latest update first. Equal times are allowed, since two updates
    // may fall in the same millisecond.
    EXPECT_EQ(all[0].updatedAt >= all[1].updatedAt, true);
    const auto onlyA = store.loadAll(std::string("A"));
    ASSERT_EQ(onlyA.size(), 1u);
    EXPECT_EQ(onlyA[0], older);
    // The filter compares VM ids exactly, case included. A record without a VM id matches no
    // filter, which is why the list for A has one entry.
    EXPECT_TRUE(store.loadAll(std::string("a")).empty());
    EXPECT_EQ(store.loadAll(std::string("B"))[0], newer);
}

TEST_F(OperationStoreTest, LoadOfADamagedFileFails) {
    OperationStore store;
    const auto id = UUID::random();
    fs::create_directories(OperationStore::folder());
    // This is valid JSON but not an object, so it is the decoding into a record that refuses it.
    // Asked for one id, the store reports the damage, whereas loadAll passes over such a file.
    std::ofstream(OperationStore::recordPath(id)) << "[]";
    EXPECT_THROW(store.load(id), platform::Error);
}

// A store killed at any moment leaves whole records: every live file and
// every history line decodes.
TEST_F(OperationStoreTest, KillNineTearsNoRecord) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OperationStore store;
        // The loop has no exit of its own, so the child does not run on into the checks below.
        // Each round writes a live file, then moves the record to the history, so at most one live
        // file exists at a time. The 4000 letters make each write long enough for the kill to land
        // inside one.
        for (;;) {
            auto record = makeRecord(State::running);
            record.detail = std::string(4000, 'd');
            store.update(record);
            record.state = State::completed;
            store.update(record);
        }
    }
    // The kill lands while the store writes, whenever the child got that far:
    // once its history holds a whole line (on a busy machine the first
    // records and their flushes to disk can take long), after a little more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The last piece counts even without its line feed, so two lines prove that the first is
    // whole. The deadline keeps a child that never writes from hanging the test.
    while (lines(OperationStore::historyPath()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaping the child also makes sure that it has stopped writing before its files are read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(OperationStore::folder())) {
        // Live files carry this suffix after the id; whatever else lies in the folder is not held
        // to be a whole record.
        if (entry.path().extension() != ".json") continue;
        const auto name = entry.path().filename().string();
        ++files;
        EXPECT_NO_THROW(decodeJSON<DurableOperationRecord>(platform::readFile(entry.path())))
            << name;
    }
    EXPECT_LE(files, 1u);
    const auto whole = platform::readFile(OperationStore::historyPath());
    ASSERT_FALSE(whole.empty());
    // A kill amid an append can cut its line short (a write of more than a
    // page may stop between pages): that line is the last, lacks its line
    // feed, and its record keeps its live file.
    const std::string complete = whole.substr(0, whole.rfind('\n') + 1);
    // If the file has no line feed at all, rfind gives npos, npos + 1 wraps to 0, and complete is
    // empty: the whole file is then the torn piece.
    if (complete.size() != whole.size()) {
        EXPECT_EQ(files, 1u) << "the torn line's record has no live file";
    }
    std::size_t decoded = 0;
    // Since complete ends in a line feed, find succeeds on each round, and at lands either on the
    // next line or on the end.
    for (std::size_t at = 0; at < complete.size();) {
        const std::size_t end = complete.find('\n', at);
        EXPECT_NO_THROW(decodeJSON<DurableOperationRecord>(complete.substr(at, end - at)));
        ++decoded;
        at = end + 1;
    }
    EXPECT_GE(decoded, 2u);

    // The next store's finished record is a line of its own after the whole
    // ones, whatever the kill left.
    OperationStore store;
    const auto next = store.update(makeRecord(State::completed));
    const auto after = platform::readFile(OperationStore::historyPath());
    // Makes sure there is something after the whole lines; without it the lengths computed below
    // could wrap around.
    ASSERT_GT(after.size(), complete.size());
    EXPECT_EQ(after.substr(0, complete.size()), complete);
    ASSERT_EQ(after.back(), '\n');
    // All that follows the old whole lines, less the final line feed, must decode to the new
    // record. Anything left of a torn line would stand in front of it and break the decoding.
    EXPECT_EQ(decodeJSON<DurableOperationRecord>(after.substr(complete.size(), after.size() - complete.size() - 1)),
              next);
}

// A history whose last line an earlier process left torn: the next record
// finished replaces that piece with a whole line of its own. Joined to the
// piece, it would read as one broken line and be lost.
TEST_F(OperationStoreTest, AnAppendAfterATornLineCutsThePieceOff) {
    OperationStore store;
    const auto first = store.update(makeRecord(State::completed));
    const std::string kept = platform::readFile(OperationStore::historyPath());
    ASSERT_EQ(kept.back(), '\n');
    struct Case {
        const char* name;
        std::string before;  // the history as the earlier process left it
        std::string expectedPrefix;
    };
    // Half of a real line: it begins like a record but has neither its end nor its line feed.
    const std::string piece = kept.substr(0, kept.size() / 2);
    const std::string longPiece = "{\"id\":\"" + std::string(10000, 'x');  // more than one block back to a line feed
    const std::vector<Case> cases = {
        {"a torn line after whole ones", kept + piece, kept},
        {"a long torn line after whole ones", kept + longPiece, kept},
        {"only a torn line", piece, ""},
        {"only whole lines", kept, kept},
    };
    for (const auto& c : cases) {
        // The file is replaced behind the back of a store that stays open through all the cases,
        // so the store has to look at the file's actual end at each append. With 300 bytes kept
        // and a piece of 150, the file starts at 450 bytes and must end as the same 300 followed
        // by the new line.
        platform::writeFileAtomically(OperationStore::historyPath(), c.before, 0644);
        const auto next = store.update(makeRecord(State::failed));
        const auto after = platform::readFile(OperationStore::historyPath());
        ASSERT_GT(after.size(), c.expectedPrefix.size()) << c.name;
        EXPECT_EQ(after.substr(0, c.expectedPrefix.size()), c.expectedPrefix) << c.name;
        ASSERT_EQ(after.back(), '\n') << c.name;
        const std::string line = after.substr(c.expectedPrefix.size(), after.size() - c.expectedPrefix.size() - 1);
        // The new record has to be the only line after the prefix; in the last case, where nothing
        // is torn, this also shows that nothing was cut or added.
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(decodeJSON<DurableOperationRecord>(line), next) << c.name;
    }
    // The kept bytes are the first record whole, so the prefix checks above mean that this record
    // survived each cut.
    EXPECT_EQ(decodeJSON<DurableOperationRecord>(kept.substr(0, kept.size() - 1)), first);
}

}  // namespace
}  // namespace corvane::service

// The application's file panels, on the offscreen platform: a panel lists a
// folder without opening its files, a save panel refuses a target that isn't
// a regular file, opens a bare name in the home and completes a typed path
// from its folder's names.
#include "platform/ui/file_panel.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCompleter>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/ui/models/alert.h"
#include "platform/ui/qt_application.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds, and gives false after 20 seconds, so a hang becomes a
// failed assertion. The condition is tested first: one that holds already returns without handling
// any event.
bool spinPanelUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        processEvents();
        // Leaves the model's own thread time to work instead of spinning.
        QTest::qWait(5);
    }
    return true;
}

// The names of the folder's entries that were opened since the last call.
std::set<std::string> openedEntries(int inotify)
{
    std::set<std::string> names;
    // The bytes are read in place as inotify_event records, which need that type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(inotify, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue ends the loop with -1; a blocking one
        // would wait here for good.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // An event about the watched folder itself has no name. Listing the folder opens it,
            // and that mustn't count as opening an entry.
            if (event->len > 0) names.insert(event->name);
            // Records vary in length, and `len` counts the name with its padding: with a 16-byte
            // header and a `len` of 16, the next record starts 32 bytes further on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

class FilePanelTest : public ::testing::Test {
protected:
    // Qt chooses its platform plugin when the application is created, so the variable has to be
    // set before the first test calls ensureApplication().
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        const auto runtime = fs::path(home) / "xdg-runtime";
        fs::create_directories(runtime);
        // A runtime folder is meant to be its owner's alone (0700), and Qt warns about one with
        // other permissions.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    static void TearDownTestSuite() { destroyApplication(); }
    // Runs after the test's local responder has gone, also when an ASSERT left the test early, so
    // the next test starts with none set.
    void TearDown() override { setAlertResponder(nullptr); }

    fs::path folder() const
    {
        // Named after the running test, so the tests don't see each other's files.
        return fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
};

TEST_F(FilePanelTest, APanelListsAFolderWithoutOpeningItsFiles)
{
    // A file of /proc such as kmsg never ends when read: a panel that reads
    // files to tell their types hangs on it. Files without an extension are
    // the ones a type would be read from.
    const fs::path here = folder();
    fs::create_directories(here / "inner");
    std::ofstream(here / "notes") << "plain words\n";
    // The literal is split because `E` is a hex digit and would otherwise be taken into the `\x7f`
    // escape. The bytes begin like an ELF program, which a check of the contents would recognise.
    std::ofstream(here / "blob") << std::string("\x7f" "ELF\x02\x01\x01", 7);
    std::ofstream(here / "report.csv") << "a,b\n";
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    // Added after the files are written, so the test's own opens aren't counted, and before the
    // panel exists, so its first listing is.
    ASSERT_GE(::inotify_add_watch(inotify, here.c_str(), IN_OPEN | IN_ACCESS), 0);

    ensureApplication();
    SavePanelRequest request;
    request.title = "Save";
    request.proposedName = (here / "export.csv").string();
    // The outer optional tells whether `done` was called, the inner one whether a path was chosen
    // or the panel cancelled.
    std::optional<std::optional<fs::path>> answer;
    QFileDialog* panel = openSavePanel(nullptr, request, [&](std::optional<fs::path> path) { answer = path; });
    auto* model = panel->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QString path = QString::fromStdString(here.string());
    // Every entry listed, with its type worked out (by the model's own thread).
    ASSERT_TRUE(spinPanelUntil([&] {
        const QModelIndex parent = model->index(path);
        // The four are inner, notes, blob and report.csv; export.csv is only proposed and doesn't
        // exist.
        if (model->rowCount(parent) < 4) return false;
        for (int row = 0; row < model->rowCount(parent); ++row)
            if (model->type(model->index(row, 0, parent)).isEmpty()) return false;
        return true;
    }));
    const QModelIndex parent = model->index(path);
    for (int row = 0; row < model->rowCount(parent); ++row) {
        // Asks for the icon and for column 2, the type, as a view would, so that a file opened
        // only on such a request shows up as well.
        const QModelIndex entry = model->index(row, 0, parent);
        (void)model->data(entry, Qt::DecorationRole);
        (void)model->data(model->index(row, 2, parent), Qt::DisplayRole);
    }
    processEvents();
    EXPECT_EQ(openedEntries(inotify), std::set<std::string>{});
    EXPECT_EQ(model->type(model->index(path + "/inner")), "Folder");
    // A name without an extension matches no MIME type, so the text inside goes unnoticed.
    EXPECT_EQ(model->type(model->index(path + "/notes")), "File");
    ::close(inotify);
    panel->reject();
    EXPECT_TRUE(spinPanelUntil([&] { return answer.has_value(); }));
    // The nested type is spelled out because a bare nullopt would compare with the outer optional,
    // meaning that `done` was never called.
    EXPECT_EQ(answer, std::optional<std::optional<fs::path>>(std::optional<fs::path>()));
}

TEST_F(FilePanelTest, ASavePanelRefusesATargetThatIsNotARegularFile)
{
    const fs::path here = folder();
    fs::create_directories(here);
    const fs::path pipe = here / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(here / "old.csv") << "a\n";
    EXPECT_TRUE(saveTargetRefusal(pipe));
    // Neither this file nor the next need exist: stat then fails, and the file system of the
    // folder decides. The pipe above is refused by its own kind, in an ordinary folder.
    EXPECT_TRUE(saveTargetRefusal("/proc/corvane-report.zip"));
    EXPECT_TRUE(saveTargetRefusal("/sys/kernel/corvane.csv"));
    EXPECT_FALSE(saveTargetRefusal(here / "old.csv"));
    EXPECT_FALSE(saveTargetRefusal(here / "new.csv"));
    EXPECT_EQ(*saveTargetRefusal(pipe),
              "\xE2\x80\x9C" + pipe.string() + "\xE2\x80\x9D isn't a regular file; choose another name or folder.");

    ensureApplication();
    ScriptedAlertResponder responder({"OK"});
    responder.install();
    SavePanelRequest request;
    request.title = "Save";
    request.proposedName = pipe.string();
    std::optional<std::optional<fs::path>> answer;
    QFileDialog* panel = openSavePanel(nullptr, request, [&](std::optional<fs::path> path) { answer = path; });
    // accept() is protected in QFileDialog but public in QDialog; being virtual, the call still
    // lands in SavePanel's check.
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(spinPanelUntil([&] { return responder.alerts().size() == 1; }));
    EXPECT_EQ(responder.alerts()[0].messageText, "The File Can't Be Saved There");
    EXPECT_EQ(responder.alerts()[0].informativeText, *saveTargetRefusal(pipe));
    // One more turn of the events, so that an answer sent in spite of the refusal would have
    // arrived before the check.
    processEvents();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(panel->isVisible());

    // The refusal must leave the callback unused, so the same panel can still deliver a path.
    // new.csv doesn't exist, so no question about overwriting comes up.
    panel->selectFile(QString::fromStdString((here / "new.csv").string()));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(spinPanelUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::optional<fs::path>(here / "new.csv"));
}

// A bare proposed name opens in the home, not the working folder; the name
// field completes the last part of a typed path from that folder's names
// (a folder with its slash), without the panel's file model listing it.
TEST_F(FilePanelTest, ABareNameOpensInTheHomeAndCompletesFromTheTypedFolder)
{
    const fs::path here = folder();
    fs::create_directories(here / "alps");
    fs::create_directories(here / "elsewhere");
    std::ofstream(here / "alpha.csv") << "a\n";
    std::ofstream(here / "beta.csv") << "b\n";
    const fs::path before = fs::current_path();
    // Makes the working folder differ from the home, so the check of the panel's folder can tell
    // them apart. It holds for the whole process and is put back at the end.
    fs::current_path(here / "elsewhere");

    ensureApplication();
    SavePanelRequest request;
    request.title = "Save";
    request.proposedName = "export.csv";
    std::optional<std::optional<fs::path>> answer;
    QFileDialog* panel = openSavePanel(nullptr, request, [&](std::optional<fs::path> path) { answer = path; });
    EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()), fs::path(std::getenv("HOME")));
    auto* field = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->completer(), nullptr);
    field->setFocus();
    // The keys then replace the proposed name instead of adding to it.
    field->selectAll();
    // Each key emits textEdited, and the completer lists a folder only when the part up to the
    // last slash changes. After the last key the prefix is "al".
    QTest::keyClicks(field, QString::fromStdString((here / "al").string()));
    processEvents();
    EXPECT_EQ(field->text().toStdString(), (here / "al").string());
    std::vector<std::string> offered;
    QCompleter* completer = field->completer();
    // setCurrentRow gives false past the last match, which ends the walk.
    for (bool more = completer->setCurrentRow(0); more; more = completer->setCurrentRow(completer->currentRow() + 1))
        offered.push_back(completer->currentCompletion().toStdString());
    // Sorted by character, "alpha.csv" comes before "alps/" because h precedes s; beta.csv and
    // elsewhere/ don't begin with "al". The typed folder is put back in front of each name.
    EXPECT_EQ(offered, (std::vector<std::string>{(here / "alpha.csv").string(), (here / "alps").string() + "/"}));
    auto* model = panel->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // The folder holds four entries, so four rows would mean that the model had listed it in full.
    EXPECT_LT(model->rowCount(model->index(QString::fromStdString(here.string()))), 4)
        << "the panel's file model listed the typed folder";
    panel->reject();
    EXPECT_TRUE(spinPanelUntil([&] { return answer.has_value(); }));
    fs::current_path(before);
}

}  // namespace
}  // namespace corvane::ui

/*
 * Runs the clipboard code against a simulated guest whose clipboard tools are shell stubs that
 * keep their content in files. The fixture starts a push server and an HTTP server on threads of
 * their own and connects a host socket to the first. Tests change the stub files, send requests or
 * call poll() themselves, then look at the replies, the files and the push messages. The xsel and
 * broken pipe tests need no servers and build their backend by hand instead of detecting it.
 */
#include "agents/linux/clipboard.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/linux/guest_ops.h"
#include "agents/linux/simulated_guest.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

class ClipboardTest : public ::testing::Test {
protected:
    // The display variables of whoever runs the tests are removed first, so that only the
    // simulated session can decide the backend.
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        guest_.write("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
        // Session 1 is active but on a text console, so detection has to pass over it. Session 2
        // takes its properties from the /session file, which lets a test change the session by
        // rewriting that file.
        guest_.stub("loginctl",
                    "if [ \"$1\" = list-sessions ]; then printf '  1 0 root seat0 tty1\\n  2 1000 alice seat0 tty2\\n'; exit 0; fi\n"
                    "if [ \"$2\" = 1 ]; then printf 'Type=tty\\nState=active\\nName=root\\n'; else cat \"$CORVANE_SYSTEM_ROOT/session\"; fi");
        guest_.write("/session", "Type=wayland\nState=active\nName=alice\n");
        // An empty file stands where the compositor's socket would be.
        guest_.write("/run/user/1000/wayland-0", "");
        std::filesystem::create_directories(guest_.root() / "clip");
        // Stand-ins for the clipboard tools keep the clipboard in clip/.
        const std::string clip = "\"$CORVANE_SYSTEM_ROOT/clip\"";
        // The slash of a MIME type becomes an underscore, so --type image/png reads
        // clip/image_png. A missing file gives empty output with exit status 0, which looks like
        // an empty clipboard and not like a failed tool.
        guest_.stub("wl-paste",
                    "d=" + clip + "\ncase \"$1\" in --list-types) cat \"$d/types\" 2>/dev/null;;\n"
                    "--type) cat \"$d/$(echo $2 | tr / _)\" 2>/dev/null;;\n--no-newline) cat \"$d/text\" 2>/dev/null;; esac; exit 0");
        // Logs its arguments to clip/copies and stores its input under the type's name. Text is
        // also copied to clip/text, the file that wl-paste --no-newline reads, so a write can be
        // read back. The final exit 0 matters for images, where the test before cp is false and
        // would otherwise set the status.
        guest_.stub("wl-copy", "d=" + clip + "\necho \"$*\" >> \"$d/copies\"\nm=$(echo $2 | tr / _)\ncat > \"$d/$m\"\n"
                               "[ \"$m\" = text_plain ] && cp \"$d/$m\" \"$d/text\"\nexit 0");
        push_ = std::make_shared<PushServer>(listenVsock(1102), log_);
        pushThread_ = std::thread([p = push_] { p->serve(); });
        host_ = std::make_unique<HostSocket>(guest_.host("/dev/vsock/1102"));
        host_->sendSentinel();
        // Taking the greeting off the socket here means nextPush() sees only what a test causes.
        EXPECT_EQ(parseJSON(host_->readLine())["type"], "hello");
        server_ = std::make_shared<HTTPServer>(listenVsock(1100), log_);
        clipboard_ = std::make_unique<ClipboardService>(*push_, log_);
        // The routes are in place before the server thread starts, so no request can arrive ahead
        // of them.
        clipboard_->registerRoutes(*server_);
        httpThread_ = std::thread([s = server_] { s->serve(); });
    }
    // The order matters: the HTTP server stops and its open connections finish first, since their
    // handlers use clipboard_ and through it the push server. Only then is the push server closed
    // and its thread joined.
    void TearDown() override {
        server_->shutdown();
        httpThread_.join();
        testing::waitUntilZero([&] { return server_->activeConnections(); });
        push_->close();
        pushThread_.join();
    }
    // Writes only the files named, so those left by an earlier call stay in place.
    void setGuestClipboard(const std::string& types, const std::map<std::string, std::string>& contents) {
        guest_.write("/clip/types", types);
        for (const auto& [name, bytes] : contents) guest_.write("/clip/" + name, bytes);
    }
    // The next push message type, or "" when none comes within the wait.
    std::string nextPush(std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        const auto line = host_->readLine(wait);
        return line.empty() ? "" : parseJSON(line)["type"].get<std::string>();
    }

    // Members are destroyed in reverse order, so clipboard_ goes before the push server and logger
    // it refers to. The threads go first and must have been joined by then, because destroying a
    // joinable std::thread ends the process.
    SimulatedGuest guest_;
    Logger log_;
    testing::LogLines lines_{log_};
    std::shared_ptr<PushServer> push_;
    std::shared_ptr<HTTPServer> server_;
    std::unique_ptr<ClipboardService> clipboard_;
    std::unique_ptr<HostSocket> host_;
    std::thread pushThread_, httpThread_;
};

// Calls detectClipboard() directly, because ClipboardService::current() would keep the first
// backend it found through all these changes.
TEST_F(ClipboardTest, TheBackendComesFromTheActiveGraphicalSession) {
    const auto wayland = detectClipboard();
    EXPECT_EQ(wayland.kind, "wayland");
    auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    EXPECT_TRUE(has(wayland.env, "XDG_RUNTIME_DIR=/run/user/1000"));
    EXPECT_TRUE(has(wayland.env, "WAYLAND_DISPLAY=wayland-0"));
    EXPECT_TRUE(has(wayland.env, "DISPLAY=:0"));
    std::filesystem::remove(guest_.host("/run/user/1000/wayland-0"));
    guest_.write("/session", "Type=x11\nState=active\nName=alice\n");
    // An X11 session alone is not enough: without xclip or xsel on the guest there is no backend.
    EXPECT_EQ(detectClipboard().kind, "");
    guest_.stub("xsel", "exit 0");
    EXPECT_EQ(detectClipboard().kind, "xsel");
    // Both X11 tools exist from here on, so this shows which one is preferred.
    guest_.stub("xclip", "exit 0");
    EXPECT_EQ(detectClipboard().kind, "xclip");
    guest_.write("/session", "Type=x11\nState=online\nName=alice\n");
    EXPECT_EQ(detectClipboard().kind, "");  // no active session, no user
    EXPECT_EQ(activeGraphicalUser(), std::nullopt);
}

// The upper-case TIFF shows that letter case does not matter, and the PDF type shows the fallback
// to plain text.
TEST_F(ClipboardTest, HostTypesMapToGuestTypes) {
    for (const auto& [uti, mime] : std::vector<std::pair<std::string, std::string>>{
             {"public.utf8-plain-text", "text/plain"}, {"public.png", "image/png"}, {"public.TIFF", "image/tiff"},
             {"public.rtf", "text/rtf"}, {"com.adobe.pdf", "text/plain"}})
        EXPECT_EQ(utiToMIME(uti), mime) << uti;
}

// The cases walk down the order of choice: a PNG beats text, an empty PNG gives way to the TIFF, a
// TIFF that exists but is not listed is passed over for text, and empty text gives 204.
TEST_F(ClipboardTest, ReadsPreferImagesThenText) {
    struct Case {
        std::string types;
        std::map<std::string, std::string> contents;
        int status;
        std::string type, body;
    } cases[] = {
        {"image/png\ntext/plain\n", {{"image_png", "PNG"}, {"text", "words"}}, 200, "public.png", "PNG"},
        {"image/png image/tiff\n", {{"image_png", ""}, {"image_tiff", "TIFF"}}, 200, "public.tiff", "TIFF"},
        {"image/png\n", {{"image_png", ""}, {"image_tiff", "unlisted"}, {"text", "words"}}, 200, "public.utf8-plain-text", "words"},
        {"", {{"text", ""}}, 204, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.types);
        // Starts each case with an empty directory, so no file of the previous case can answer for
        // it.
        std::filesystem::remove_all(guest_.root() / "clip");
        std::filesystem::create_directories(guest_.root() / "clip");
        setGuestClipboard(c.types, c.contents);
        const auto reply = testing::request(guest_, "GET", "/api/v1/clipboard");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(reply.headers.at("x-type"), c.type);
            EXPECT_EQ(reply.headers.at("content-type"), "application/octet-stream");
        }
    }
    EXPECT_TRUE(lines_.has("INFO [Clipboard] backend: wayland"));
}

TEST_F(ClipboardTest, WritesHaveThreeErrorsAndAreNotEchoedBack) {
    const auto missing = testing::request(guest_, "POST", "/api/v1/clipboard", "text");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Missing Content-Type");
    HostSocket large(guest_.host("/dev/vsock/1100"));
    large.sendSentinel();
    // Announces one byte over the limit and sends no body, so the refusal rests on the header
    // alone. Closing the write side lets the server's drain come to an end.
    large.send("POST /api/v1/clipboard HTTP/1.1\r\ncontent-type: public.png\r\ncontent-length: 10485761\r\n\r\n");
    large.shutdownWrite();
    const auto tooLarge = testing::parseReply(large.readAll());
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.body, "Clipboard too large");
    HostSocket early(guest_.host("/dev/vsock/1100"));
    early.sendSentinel();
    // Promises 10 bytes and sends 3. The end of input then makes the read fail instead of waiting
    // for the other 7.
    early.send("POST /api/v1/clipboard HTTP/1.1\r\ncontent-type: public.utf8-plain-text\r\ncontent-length: 10\r\n\r\nabc");
    early.shutdownWrite();
    const auto incomplete = testing::parseReply(early.readAll());
    EXPECT_EQ(incomplete.status, 400);
    EXPECT_EQ(incomplete.body, "Incomplete clipboard body");

    const auto written = testing::request(guest_, "POST", "/api/v1/clipboard", "from the Mac",
                                          {{"content-type", "public.utf8-plain-text"}});
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, R"({"ok":true})");
    // The log holds a single line, so none of the three refused requests reached the tool.
    EXPECT_EQ(guest_.read("/clip/copies"), "--type text/plain\n");
    EXPECT_EQ(guest_.read("/clip/text"), "from the Mac");
    // poll() reads back the same 12 bytes, whose digest handleSet has already stored.
    clipboard_->poll();
    EXPECT_EQ(nextPush(), "");  // the host's own content is not reported back
}

// Only poll() looks for changes and the test calls it by hand, so each step decides exactly when
// the clipboard is read.
TEST_F(ClipboardTest, EachChangeIsPushedOnce) {
    setGuestClipboard("text/plain\n", {{"text", "one"}});
    clipboard_->poll();
    EXPECT_EQ(nextPush(std::chrono::seconds(5)), "clipboardChanged");
    clipboard_->poll();
    EXPECT_EQ(nextPush(), "");
    setGuestClipboard("text/plain\n", {{"text", "two"}});
    clipboard_->poll();
    EXPECT_EQ(nextPush(std::chrono::seconds(5)), "clipboardChanged");
    setGuestClipboard("text/plain\n", {{"text", ""}});  // cleared: no message
    clipboard_->poll();
    EXPECT_EQ(nextPush(), "");
    // Content over 10 MiB is announced but not offered.
    setGuestClipboard("text/plain\n", {{"text", std::string(10485761, 'x')}});
    // poll() has no size limit of its own and announces the content, while the GET below refuses
    // it for being one byte over 10485760.
    clipboard_->poll();
    EXPECT_EQ(nextPush(std::chrono::seconds(5)), "clipboardChanged");
    EXPECT_EQ(testing::request(guest_, "GET", "/api/v1/clipboard").status, 204);
}

TEST(ClipboardXsel, CarriesTextOnly) {
    SimulatedGuest guest;
    guest.recordingStub("xsel", "[ \"$2\" = --output ] && printf 'sel text'; exit 0");
    ClipboardBackend backend{"xsel", currentEnvironment()};
    EXPECT_EQ(backend.types(), (std::vector<std::string>{"text/plain"}));
    EXPECT_EQ(backend.get(), (std::pair<std::string, std::string>{"public.utf8-plain-text", "sel text"}));
    backend.set("public.png", "PNG");
    backend.set("public.utf8-plain-text", "hi");
    // The calls list has one read and one write: types() answered without running the tool, and
    // the PNG was dropped before reaching it.
    EXPECT_EQ(guest.calls("xsel"), (std::vector<std::string>{"--clipboard --output", "--clipboard --input"}));
}

// Puts SIGPIPE at its default action, which ends the process, while it lives.
class DefaultBrokenPipeAction {
public:
    DefaultBrokenPipeAction() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        // The old action is saved in previous_ by the call that follows, for the destructor to put
        // back.
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &previous_);
    }
    ~DefaultBrokenPipeAction() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    // A copy would restore the saved action a second time, possibly while another object still
    // relies on the default.
    DefaultBrokenPipeAction(const DefaultBrokenPipeAction&) = delete;
    DefaultBrokenPipeAction& operator=(const DefaultBrokenPipeAction&) = delete;

private:
    struct sigaction previous_ {};
};

// A tool that exits before it reads what it is given fails that one write,
// not the agent, even in a process that does not ignore SIGPIPE: the broken
// pipe is an error value and the tool's exit decides the result.
TEST(ClipboardTool, ThatExitsAtOnceFailsItsWriteAndTheProcessLives) {
    // Reaching the end of this test is itself a result, since a SIGPIPE at its default action
    // would have ended the process during one of the writes.
    SimulatedGuest guest;
    const DefaultBrokenPipeAction brokenPipesEndTheProcess;
    const std::string text(4 << 20, 't');  // far more than a pipe holds, so a write finds it closed
    const ClipboardBackend backend{"xsel", currentEnvironment()};
    const std::vector<std::string> input = {"xsel", "--clipboard", "--input"};

    guest.stub("xsel", "exit 1");
    // The non-zero exit status gives nullopt.
    EXPECT_EQ(backend.run(text, input), std::nullopt);
    backend.set("public.utf8-plain-text", text);  // its failure is ignored
    guest.stub("xsel", "exit 0");
    // The tool read nothing here either, but it exited with 0, so the run counts as a success with
    // empty output.
    EXPECT_EQ(backend.run(text, input), std::string());

    // No SIGPIPE was raised and merely held back for later.
    sigset_t pending;
    // A signal that was blocked during the write would still be pending now and could end the
    // process once unblocked, so surviving this far is not proof enough.
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace corvane::agent

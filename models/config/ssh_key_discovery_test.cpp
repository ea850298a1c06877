/*
 * Tests the key-line parser on its own and the search for keys against a temporary home. The
 * parser tests feed it whole lines, many with blobs built field by field so that a chosen part is
 * wrong. The search tests use a fixture that clears SSH_AUTH_SOCK and can swap ssh-add for a shell
 * script, which writes down the socket of each run before it answers. Agent behaviour can so be
 * checked by the keys returned and by the runs recorded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sys/stat.h>

#include "base/bytes.h"
#include "models/config/ssh_key_discovery.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Keys ssh-keygen made: an ed25519 key (A), two RSA keys (B, C) and a
// P-256 key (D).
const std::string kBodyA = "AAAAC3NzaC1lZDI1NTE5AAAAIKjJ+GZA+LruveYKb0wselrY5QfwdjoNXI+8H1Ybucjo";
const std::string kBodyB =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCqtVdEMGObfzSy1fkyifyvcWQ1ocz6+i5L2ueBFw/loCI7xkODRQ75XaA6+ogHgocxsUgkn11GWqZNl90TvwkpV"
    "baDg64Fy42lh/egx1gdB/TGyEb6T6Wh1bkQUCuK7GZue4OAgsdcc9FfuiidqDYe1BqamUf1bMuCeUy1KS23oQ==";
const std::string kBodyC =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCoouJHSZnwG1IXjJTOb5On2x7xS1p2x8dkSWdBhC+2hKCOOxaHgVzT4GnHFB5Ogniv+gX6c9NAl3HqGJQEMjhzV"
    "+XE8tSznxgnlW8GUEkvVIVRjZCyjzHq9mCIM9H0k6hjwsXE18ZCjTnh+Fmv3Y4UIq1UDjF9H2DtSNTQEfQ7spRi37Ggr7k5QfcWWyIrlmOUWm89qn13s"
    "LTmcDdjWAyattCCzXuRJkMMHL4yc9MuwNdANjbsKo/7eAhUOMdSpU34ZP5y9dH9fcDzxGAFSpkLKepdX6evHMtq2/65RS2hLhZqsstumDqo8/O5RABAH"
    "WAnIrKUL9Q2mDZfsDfng5I5";
const std::string kBodyD =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKaiih7r2Ln/R8dROZQM75+Linj5eVhTI2f8HYjM/X0iNZQnQVZgLwPhM+tU5jYv"
    "CTCkkqTed59mBxtSEbkIsOU=";

// Holds the process-wide state the search depends on. SSH_AUTH_SOCK is unset before each test
// body, so an agent of the user running the tests can't add keys, and the destructor puts back
// what was there.
class KeyDiscovery : public ::testing::Test {
protected:
    KeyDiscovery() {
        // Copied into a string before the unset below, as the pointer getenv gives may not outlive
        // a change to the environment.
        if (const char* sock = std::getenv("SSH_AUTH_SOCK")) savedSocket_ = sock;
        ::unsetenv("SSH_AUTH_SOCK");
        fs::create_directories(home() / ".ssh");
    }
    ~KeyDiscovery() override {
        // gtest destroys the fixture after each test, failed or not, so the changed tool and
        // variable don't carry over.
        platform::setToolOverride(kSSHAddTool, {});
        if (savedSocket_) ::setenv("SSH_AUTH_SOCK", savedSocket_->c_str(), 1);
        else ::unsetenv("SSH_AUTH_SOCK");
    }
    fs::path home() const { return home_.home(); }
    void write(const fs::path& path, const std::string& text, mode_t mode = 0644) const {
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is
        // written out before the mode is set or the file is read.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }
    // A stand-in ssh-add: records each run, then runs `body`.
    void fakeAgent(const std::string& body) {
        const fs::path script = tools_.path() / "ssh-add";
        // The run is recorded first, so a body that exits early, fails or hangs still leaves its
        // line. Mode 0755 lets the script be started as a program.
        write(script, "#!/bin/sh\necho \"$SSH_AUTH_SOCK\" >> " + (tools_.path() / "runs").string() + "\n" + body + "\n",
              0755);
        platform::setToolOverride(kSSHAddTool, script);
    }
    std::vector<std::string> agentRuns() const {
        std::vector<std::string> runs;
        // When no script has run there is no file; the stream then fails to open and the list
        // stays empty, which is how a test sees that nothing was started.
        std::ifstream in(tools_.path() / "runs");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }

    testing::TempHome home_;
    testing::TempDir tools_;
    std::optional<std::string> savedSocket_;
};

TEST(KnownHostsKey, TypeAndBodyOfAValidLine) {
    struct Case {
        std::string line;
        std::optional<std::string> identity;
    };
    // The identity drops the comment and narrows two spaces to one. A tab doesn't part the fields,
    // so that line has a single field and is refused, and an unknown type is refused whatever its
    // body.
    const Case cases[] = {
        {"ssh-ed25519 " + kBodyA + " me@mac", "ssh-ed25519 " + kBodyA},
        {"ssh-ed25519  " + kBodyA + "   a comment with spaces", "ssh-ed25519 " + kBodyA},
        {"ssh-rsa " + kBodyB, "ssh-rsa " + kBodyB},
        {"ssh-ed25519", std::nullopt},
        {"ssh-nothing " + kBodyA, std::nullopt},
        {"ssh-ed25519 not*base64", std::nullopt},
        {"ssh-ed25519\t" + kBodyA, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(knownHostsKey(c.line), c.identity) << c.line;
}

// ----- The key blob ----------------------------------------------------------

// The SSH wire form of strings, each a 32-bit big-endian length and its bytes.
std::string wire(std::initializer_list<std::string> strings) {
    std::string bytes;
    for (const std::string& value : strings) {
        const auto length = static_cast<std::uint32_t>(value.size());
        // Highest byte first: a value of 32 bytes gets the prefix 00 00 00 20.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
        bytes += value;
    }
    return bytes;
}
std::string line(const std::string& type, const std::string& blob, const std::string& comment = "") {
    return type + " " + base64Encode(blob) + (comment.empty() ? "" : " " + comment);
}
// A positive integer of `bytes` significant bytes, top bit set, in the wire's
// form (so with its leading zero).
std::string wideInteger(std::size_t bytes, char fill = '\x5A') { return std::string(1, '\0') + '\xC1' + std::string(bytes - 1, fill); }
// point(32) is 65 bytes and point(66) is 133, the sizes the parser wants for nistp256 and
// nistp521.
std::string point(std::size_t coordinateBytes) { return '\x04' + std::string(2 * coordinateBytes, '\x11'); }

TEST(KnownHostsKey, TheBlobMustBeAKeyOfTheNamedType) {
    const std::string ed = std::string(32, '\x42');
    // This is 65537, with the length given because a plain literal would end at the zero in the
    // middle.
    const std::string e = std::string("\x01\x00\x01", 3);
    struct Case {
        const char* name;
        std::string line;
        bool valid;
    };
    // Several built cases sit on both sides of a limit. wideInteger(n) takes n + 1 bytes, the
    // first a zero, so wideInteger(128) is a modulus of 1024 bits and passes while 127 gives 1016
    // and fails; 2048 and 2049 do the same at 16384 bits. Cutting off that zero puts C1 first,
    // which reads as negative. An ed25519 blob is 4 + 11 + 4 + 32 = 51 bytes, so the one cut to 40
    // announces 32 key bytes and holds 21.
    const Case cases[] = {
        // Keys ssh-keygen made.
        {"ed25519", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAtbHyLpiIGh6aCKZiR2rpWuCVf+cdILklYb6W8HGA+W t", true},
        {"ecdsa p256",
         "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKaiih7r2Ln/R8dROZQM75+Linj5eVhTI2f8HYjM/"
         "X0iNZQnQVZgLwPhM+tU5jYvCTCkkqTed59mBxtSEbkIsOU= t",
         true},
        {"rsa 2048",
         "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCoouJHSZnwG1IXjJTOb5On2x7xS1p2x8dkSWdBhC+2hKCOOxaHgVzT4GnHFB5Ogniv+"
         "gX6c9NAl3HqGJQEMjhzV+XE8tSznxgnlW8GUEkvVIVRjZCyjzHq9mCIM9H0k6hjwsXE18ZCjTnh+Fmv3Y4UIq1UDjF9H2DtSNTQEfQ7spRi37Ggr7k5Q"
         "fcWWyIrlmOUWm89qn13sLTmcDdjWAyattCCzXuRJkMMHL4yc9MuwNdANjbsKo/7eAhUOMdSpU34ZP5y9dH9fcDzxGAFSpkLKepdX6evHMtq2/"
         "65RS2hLhZqsstumDqo8/O5RABAHWAnIrKUL9Q2mDZfsDfng5I5",
         true},
        // A type word and three bytes.
        {"a type word and AAAA", "ssh-ed25519 AAAA", false},
        {"rsa and AAAA", "ssh-rsa AAAA laptop", false},
        // ed25519 and its security-key form.
        {"ed25519 made here", line("ssh-ed25519", wire({"ssh-ed25519", ed})), true},
        {"ed25519 key of 31 bytes", line("ssh-ed25519", wire({"ssh-ed25519", ed.substr(1)})), false},
        {"ed25519 key of 33 bytes", line("ssh-ed25519", wire({"ssh-ed25519", ed + "x"})), false},
        {"ed25519 with bytes after", line("ssh-ed25519", wire({"ssh-ed25519", ed}) + "x"), false},
        {"ed25519 cut short", line("ssh-ed25519", wire({"ssh-ed25519", ed}).substr(0, 40)), false},
        {"inner type rsa", line("ssh-ed25519", wire({"ssh-rsa", ed})), false},
        {"inner type of another case", line("ssh-ed25519", wire({"SSH-ED25519", ed})), false},
        {"sk ed25519", line("sk-ssh-ed25519@openssh.com", wire({"sk-ssh-ed25519@openssh.com", ed, "ssh:"})), true},
        {"sk ed25519 without application", line("sk-ssh-ed25519@openssh.com", wire({"sk-ssh-ed25519@openssh.com", ed})),
         false},
        {"an ed25519 blob named sk", line("sk-ssh-ed25519@openssh.com", wire({"ssh-ed25519", ed, "ssh:"})), false},
        // rsa: a sane exponent and modulus.
        {"rsa 4096 made here", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(512)})), true},
        {"rsa 1024", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(128)})), true},
        {"rsa 1016", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(127)})), false},
        {"rsa 16384", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(2048)})), true},
        {"rsa over 16384", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(2049)})), false},
        {"rsa exponent even", line("ssh-rsa", wire({"ssh-rsa", std::string("\x01\x00\x00", 3), wideInteger(256)})), false},
        {"rsa exponent 1", line("ssh-rsa", wire({"ssh-rsa", "\x01", wideInteger(256)})), false},
        {"rsa exponent 3", line("ssh-rsa", wire({"ssh-rsa", "\x03", wideInteger(256)})), true},
        {"rsa exponent of 9 bytes", line("ssh-rsa", wire({"ssh-rsa", std::string(8, '\x01') + "\x01", wideInteger(256)})),
         false},
        {"rsa negative modulus", line("ssh-rsa", wire({"ssh-rsa", e, wideInteger(256).substr(1)})), false},
        {"rsa modulus with a needless zero", line("ssh-rsa", wire({"ssh-rsa", e, std::string(1, '\0') + std::string(256, '\x11')})),
         false},
        {"rsa without a modulus", line("ssh-rsa", wire({"ssh-rsa", e})), false},
        // dsa.
        {"dsa", line("ssh-dss", wire({"ssh-dss", wideInteger(128), wideInteger(20), wideInteger(128), wideInteger(128)})),
         true},
        {"dsa with a generator wider than p",
         line("ssh-dss", wire({"ssh-dss", wideInteger(128), wideInteger(20), wideInteger(129), wideInteger(128)})), false},
        {"dsa without y", line("ssh-dss", wire({"ssh-dss", wideInteger(128), wideInteger(20), wideInteger(128)})), false},
        // ecdsa: the curve named twice, and the point of its size.
        {"p384", line("ecdsa-sha2-nistp384", wire({"ecdsa-sha2-nistp384", "nistp384", point(48)})), true},
        {"p521", line("ecdsa-sha2-nistp521", wire({"ecdsa-sha2-nistp521", "nistp521", point(66)})), true},
        {"p521 named, p256 inside", line("ecdsa-sha2-nistp521", wire({"ecdsa-sha2-nistp521", "nistp256", point(32)})),
         false},
        {"p256 point under p384", line("ecdsa-sha2-nistp384", wire({"ecdsa-sha2-nistp384", "nistp384", point(32)})), false},
        {"compressed point", line("ecdsa-sha2-nistp256",
                                  wire({"ecdsa-sha2-nistp256", "nistp256", '\x02' + std::string(32, '\x11')})),
         false},
        {"sk p256", line("sk-ecdsa-sha2-nistp256@openssh.com",
                         wire({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", point(32), "ssh:"})),
         true},
        {"sk p256 without application", line("sk-ecdsa-sha2-nistp256@openssh.com",
                                             wire({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", point(32)})),
         false},
        // One line is one key: a line break anywhere refuses it.
        {"comment with LF", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "laptop\nssh-rsa AAAA"), false},
        {"comment with CR", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "laptop\rwork"), false},
        {"comment with LS", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "laptop\xE2\x80\xA8work"), false},
        {"comment with NEL", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "laptop\xC2\x85work"), false},
        {"trailing LF", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "laptop") + "\n", false},
        {"comment with blanks", line("ssh-ed25519", wire({"ssh-ed25519", ed}), "my \t laptop"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(knownHostsKey(c.line).has_value(), c.valid) << c.name;
}

TEST_F(KeyDiscovery, FilesInNameOrderWithBadLinesDropped) {
    write(home() / ".ssh/id_rsa.pub", "ssh-rsa " + kBodyB + " rsa key\n");
    // Two good keys among lines that fail at different steps: a type alone, an unknown type, a
    // body that isn't base64 and an empty line. The first ends in CR LF and the last has blanks
    // around it; neither may show in the result.
    write(home() / ".ssh/id_ecdsa.pub",
          "ecdsa-sha2-nistp256 " + kBodyD + " first\r\nssh-ed25519\nssh-unknown " + kBodyA +
              "\nssh-ed25519 bad*body\n\n  ssh-ed25519 " + kBodyA + " a comment with spaces  \n");
    write(home() / ".ssh/notes.txt", "ssh-ed25519 " + kBodyB + " ignored\n");
    // Has the right extension but isn't a file. It sorts ahead of both key files, so the search
    // meets it first and must go on.
    fs::create_directories(home() / ".ssh/folder.pub");
    const auto keys = discoverSSHKeys(home(), false);
    const std::vector<SSHKey> expected{
        {"ecdsa-sha2-nistp256 " + kBodyD + " first", "id_ecdsa.pub"},
        {"ssh-ed25519 " + kBodyA + " a comment with spaces", "id_ecdsa.pub"},
        {"ssh-rsa " + kBodyB + " rsa key", "id_rsa.pub"},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(KeyDiscovery, AKeyFoundTwiceIsListedOnceWithItsFirstSource) {
    write(home() / ".ssh/id_ed25519.pub", "ssh-ed25519 " + kBodyA + " file comment\n");
    ::setenv("SSH_AUTH_SOCK", (home() / "agent.sock").c_str(), 1);
    // The agent offers the file's key under another comment, plus one of its own. Files are added
    // first, so the file's comment and source stay. Nothing exists at agent.sock: for this agent
    // the variable alone decides whether it is asked.
    fakeAgent("printf 'ssh-ed25519 " + kBodyA + " agent comment\\nssh-rsa " + kBodyB + " agent only\\n'");
    const auto keys = discoverSSHKeys(home(), true);
    const std::vector<SSHKey> expected{
        {"ssh-ed25519 " + kBodyA + " file comment", "id_ed25519.pub"},
        {"ssh-rsa " + kBodyB + " agent only", "ssh-agent"},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(KeyDiscovery, WithoutAnyAgentSocketNothingIsStarted) {
    write(home() / ".ssh/id_ed25519.pub", "ssh-ed25519 " + kBodyA + "\n");
    // Offers a key the file doesn't hold, so a run of the script would raise the count to two as
    // well as leave a record.
    fakeAgent("printf 'ssh-rsa " + kBodyB + "\\n'");
    EXPECT_EQ(discoverSSHKeys(home(), true).size(), 1u);
    EXPECT_TRUE(agentRuns().empty());
}

TEST_F(KeyDiscovery, TheOtherAgentsAreAskedWhenTheirSocketsExist) {
    const fs::path secretive = home() / "Library/Containers/com.maxgoedjen.Secretive.SecretAgent/Data/socket.ssh";
    const fs::path onePassword = home() / "Library/Group Containers/2BUA8C4S2C.com.1password/t/agent.sock";
    // Empty plain files are enough, since the search only asks whether the paths exist and the
    // script doesn't connect.
    write(secretive, "");
    write(onePassword, "");
    // Answers by the socket it is given, so a key under the wrong label would show that an agent
    // was asked through the wrong socket.
    fakeAgent("case \"$SSH_AUTH_SOCK\" in *socket.ssh) printf 'ssh-rsa " + kBodyB +
              " s\\n';; *agent.sock) printf 'ssh-rsa " + kBodyC + " o\\n';; esac");
    const auto keys = discoverSSHKeys(home(), true);
    const std::vector<SSHKey> expected{{"ssh-rsa " + kBodyB + " s", "Secretive"}, {"ssh-rsa " + kBodyC + " o", "1Password"}};
    EXPECT_EQ(keys, expected);
    // Just two runs, in this order: SSH_AUTH_SOCK is unset, so the plain ssh-agent isn't asked.
    EXPECT_EQ(agentRuns(), (std::vector<std::string>{secretive.string(), onePassword.string()}));
}

TEST_F(KeyDiscovery, AnAgentWithoutKeysOrThatHangsGivesNone) {
    // The sentence goes to standard output, as a key would; only the exit status of 1 keeps it
    // from being returned as a line.
    fakeAgent("echo 'The agent has no identities.'; exit 1");
    EXPECT_TRUE(sshAgentKeyLines(std::chrono::seconds(3), home() / "agent.sock").empty());
    const fs::path ended = tools_.path() / "ended";
    // Prints a key, then loops until it gets TERM, leaves a mark and exits with 0. The status
    // therefore looks like success, and the empty result must come from the timeout. The shell
    // runs a trap between commands, so the short sleep lets it answer within about 0.05 seconds.
    fakeAgent("trap 'touch " + ended.string() + "; exit 0' TERM; printf 'ssh-rsa " + kBodyB +
              "\\n'; while :; do sleep 0.05; done");
    EXPECT_TRUE(sshAgentKeyLines(std::chrono::milliseconds(300), home() / "agent.sock").empty());
    // The mark shows that the script was ended with a signal it could handle and had got as far as
    // handling it when the call returned.
    EXPECT_TRUE(fs::exists(ended));
}

}  // namespace
}  // namespace corvane

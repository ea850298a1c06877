// Cloud-init settings, their validation and the name and runtime rules.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/cloud_init_config.h"

namespace corvane {
namespace {

// A complete key body of type ssh-ed25519. Tests that need an accepted line use it, because a stub
// such as "AAAA" is refused after that type.
const std::string kEd25519Body = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

CloudInitConfig minimalConfig() {
    CloudInitConfig config;
    config.instanceID = "i-0123456789abcdef0123456789abcdef";
    config.hostname = "noble";
    config.username = "dev";
    // Set against the member's default of false, so a flag lost in coding shows up as an
    // inequality.
    config.installGuestAgent = true;
    return config;
}

// ----- Coding ----------------------------------------------------------------

TEST(CloudInitConfigCoding, MinimalRecordWritesExactlyTheFiveRequiredKeys) {
    const Json written = minimalConfig().toJSON();
    // The empty key list is written because reading requires it; the five optional settings leave
    // no key behind.
    EXPECT_EQ(written, Json::parse(R"({"instanceID":"i-0123456789abcdef0123456789abcdef",
        "hostname":"noble","username":"dev","sshAuthorizedKeys":[],"installGuestAgent":true})"));
    EXPECT_EQ(fromJSON<CloudInitConfig>(written), minimalConfig());
}

TEST(CloudInitConfigCoding, FullRecordRoundTrips) {
    CloudInitConfig config = minimalConfig();
    config.uid = 501;
    config.fullName = "Ada";
    // Two lines, so the round trip also shows that the list keeps its order.
    config.sshAuthorizedKeys = {"ssh-ed25519 " + kEd25519Body + " a@b", "ssh-rsa AAAA"};
    config.userData = "#cloud-config\npackages: [git]\n";
    config.containerRuntime = ContainerRuntime::podman;
    config.guestOS = "freebsd";
    const Json written = config.toJSON();
    // The runtime is stored as its word from EnumTraits, not as a number, so reordering the
    // enumerators wouldn't change what records mean.
    EXPECT_EQ(written.at("containerRuntime"), "podman");
    EXPECT_EQ(decodeJSON<CloudInitConfig>(writeJSON(written)), config);
}

TEST(CloudInitConfigCoding, RejectsMissingRequiredKeysAndBadValues) {
    struct Case {
        const char* what;
        const char* key;
        Json value;
        bool erase;
    };
    // Null stands for "absent" only in optional settings; for the key list it is an error. Runtime
    // words are matched exactly, so "Docker" fails.
    const Case cases[] = {
        {"no instanceID", "instanceID", nullptr, true},
        {"no hostname", "hostname", nullptr, true},
        {"no username", "username", nullptr, true},
        {"no key list", "sshAuthorizedKeys", nullptr, true},
        {"no agent flag", "installGuestAgent", nullptr, true},
        {"null key list", "sshAuthorizedKeys", nullptr, false},
        {"key list with a number", "sshAuthorizedKeys", Json::array({"ssh-rsa AAAA", 1}), false},
        {"unknown runtime", "containerRuntime", "lxc", false},
        {"runtime in another case", "containerRuntime", "Docker", false},
        {"fractional uid", "uid", 1.5, false},
        {"uid as text", "uid", "501", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row spoils one key of a fresh, otherwise valid record, so the error can only come
        // from that key.
        Json json = minimalConfig().toJSON();
        if (c.erase) {
            json.erase(c.key);
        } else {
            json[c.key] = c.value;
        }
        EXPECT_THROW(fromJSON<CloudInitConfig>(json), DecodingError);
    }
}

TEST(CloudInitConfigCoding, NullOptionalsReadAsAbsent) {
    Json json = minimalConfig().toJSON();
    for (const char* key : {"uid", "fullName", "userData", "containerRuntime", "guestOS"})
        json[key] = nullptr;
    // A key the record doesn't know is ignored, so a record with additional keys can still be
    // read.
    json["unknownKey"] = 1;
    EXPECT_EQ(fromJSON<CloudInitConfig>(json), minimalConfig());
}

TEST(CloudInitConfigCoding, EqualityCoversKeyOrder) {
    CloudInitConfig a = minimalConfig();
    // The lines only have to differ from each other; nothing in this test validates them.
    a.sshAuthorizedKeys = {"ssh-rsa AAAA", "ssh-dss AAAA"};
    CloudInitConfig b = a;
    EXPECT_EQ(std::hash<CloudInitConfig>{}(a), std::hash<CloudInitConfig>{}(b));
    // After the swap only inequality is checked, not the hashes, since unequal records may share a
    // hash.
    std::swap(b.sshAuthorizedKeys[0], b.sshAuthorizedKeys[1]);
    EXPECT_NE(a, b);
}

// ----- Validation ------------------------------------------------------------

TEST(CloudInitConfigValidation, UserDataKinds) {
    struct Case {
        const char* userData;
        std::optional<std::string> type;
    };
    // One table drives both functions: a row without a type must also make validate throw. The
    // blank and line break before "#!" are accepted, while "# cloud-config" fails on its inner
    // blank.
    const Case cases[] = {
        {"#cloud-config\nusers: []", "text/cloud-config"},
        {"#cloud-configX", "text/cloud-config"},
        {"  \n#!/bin/sh\necho hi", "text/x-shellscript"},
        {"## template: jinja\n#cloud-config", "text/jinja2"},
        {"# cloud-config", std::nullopt},
        {"#Cloud-Config", std::nullopt},
        {"", std::nullopt},
        {"packages: [git]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userData);
        EXPECT_EQ(CloudInitConfig::userDataContentType(c.userData), c.type);
        // The configuration has no keys, so user data is the only thing validate can object to.
        CloudInitConfig config = minimalConfig();
        config.userData = c.userData;
        if (c.type) {
            EXPECT_NO_THROW(config.validate());
        } else {
            try {
                config.validate();
                // Reached only if validate returns normally. The try block is used in place of
                // EXPECT_THROW so that the kind and the text of the error can be looked at too.
                ADD_FAILURE() << "validated";
            } catch (const CloudInitConfig::ValidationError& error) {
                EXPECT_EQ(error.kind(), CloudInitConfig::ValidationError::Kind::unrecognisedUserData);
                EXPECT_STREQ(error.what(),
                             "User data must start with #cloud-config, a #! script line, or ## "
                             "template: jinja.");
            }
        }
    }
}

TEST(CloudInitConfigValidation, SSHKeyLines) {
    struct Case {
        std::string line;
        bool valid;
    };
    // Spaces around the line, doubled after the type or inside the comment are allowed. A tab
    // after the type is not, nor a type in upper case, nor a second key after a line break, which
    // would otherwise smuggle two entries into one.
    const Case cases[] = {
        {"ssh-ed25519 " + kEd25519Body, true},
        {"ssh-ed25519  " + kEd25519Body, true},
        {"  ssh-ed25519 " + kEd25519Body + "  ", true},
        {"ssh-ed25519 " + kEd25519Body + " my laptop key with blanks", true},
        // The blob is a key of the type its line names, nothing less.
        {"sk-ssh-ed25519@openssh.com " + kEd25519Body, false},
        {"ecdsa-sha2-nistp521 " + kEd25519Body, false},
        {"ssh-ed25519 AAAA", false},
        {"ssh-ed25519 " + kEd25519Body + " laptop\nssh-ed25519 " + kEd25519Body, false},
        {"ssh-ed25519 not-base64!", false},
        {"ssh-ed25519 AAAAC3N", false},
        {"SSH-ED25519 " + kEd25519Body, false},
        {"ssh-ed25519\t" + kEd25519Body, false},
        {"ssh-ed25519", false},
        {"", false},
        {"ssh-ed448 " + kEd25519Body, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CloudInitConfig config = minimalConfig();
        config.sshAuthorizedKeys = {c.line};
        if (c.valid) {
            EXPECT_NO_THROW(config.validate());
        } else {
            try {
                config.validate();
                ADD_FAILURE() << "validated";
            } catch (const CloudInitConfig::ValidationError& error) {
                EXPECT_EQ(error.kind(), CloudInitConfig::ValidationError::Kind::invalidSSHKey);
                // The error must hand back the line untouched, with its blanks and line breaks, so
                // that a caller can find it in the list.
                EXPECT_EQ(error.keyLine(), c.line);
            }
        }
    }
}

TEST(CloudInitConfigValidation, ReportsTheFirstProblemOnly) {
    CloudInitConfig config = minimalConfig();
    EXPECT_NO_THROW(config.validate());  // no keys, no user data

    // Three problems at once: two bad keys behind a good one, and unknown user data. The user data
    // is reported because validate looks at it before any key.
    config.sshAuthorizedKeys = {"ssh-ed25519 " + kEd25519Body, "bad line one", "bad line two"};
    config.userData = "nothing known";
    try {
        config.validate();
        ADD_FAILURE() << "validated";
    } catch (const CloudInitConfig::ValidationError& error) {
        EXPECT_EQ(error.kind(), CloudInitConfig::ValidationError::Kind::unrecognisedUserData);
    }
    // Without user data the check goes on to the keys: the good one passes, and "bad line one"
    // ends the search before the second bad line is seen.
    config.userData.reset();
    try {
        config.validate();
        ADD_FAILURE() << "validated";
    } catch (const CloudInitConfig::ValidationError& error) {
        EXPECT_EQ(error.keyLine(), "bad line one");
    }
}

TEST(CloudInitConfigValidation, KeyErrorShowsOnlyTheStartOfTheLine) {
    const auto shortLine = CloudInitConfig::ValidationError::invalidSSHKey("abc");
    // The ellipsis is added even when nothing was cut off.
    EXPECT_STREQ(shortLine.what(), "\"abc\u2026\" isn't an OpenSSH public key.");
    const auto longLine = CloudInitConfig::ValidationError::invalidSSHKey(
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA comment");
    // 24 characters are shown: 12 for the type and its blank, then the first 12 of the body.
    EXPECT_STREQ(longLine.what(), "\"ssh-ed25519 AAAAC3NzaC1l\u2026\" isn't an OpenSSH public key.");
    EXPECT_EQ(longLine.keyLine(), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA comment");
}

// ----- Names -----------------------------------------------------------------

TEST(CloudInitConfigNames, SanitizedHostname) {
    // The 70 letters test the plain cut to 63. The 62 letters are followed by " x" below, which
    // makes 64 characters with the dash at position 63, so the cut leaves a dash at the end and it
    // is stripped, back to 62.
    const std::string letters70(70, 'q');
    const std::string letters62(62, 'q');
    struct Case {
        std::string name;
        std::string expected;
    };
    // Cyrillic letters count as other characters, and with nothing kept before them no dash is
    // written, so the fallback name is used. In the last row the accented letter and the blank
    // form one run and give one dash.
    const Case cases[] = {
        {"My VM!", "my-vm"},
        {"--a--b--", "a-b"},
        {"!!!", "linux"},
        {"\u041F\u0440\u0438\u0432\u0435\u0442", "linux"},
        {"", "linux"},
        {letters70, std::string(63, 'q')},
        {letters62 + " x", letters62},
        {"Ubuntu 24.04_LTS", "ubuntu-24-04-lts"},
        {"caf\u00E9 bar", "caf-bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudInitConfig::sanitizedHostname(c.name), c.expected);
    }
}

TEST(CloudInitConfigNames, SanitizedUsername) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Reserved names are matched whole, so "admin2" is kept. "123" has no character that may come
    // first, which leaves nothing and gives the fallback. A dash at the end stays, unlike in a
    // host name.
    const Case cases[] = {
        {"Root", "dev"},
        {"admin", "dev"},
        {"nobody", "dev"},
        {"admin2", "admin2"},
        {"1st-user", "st-user"},
        {"-_x", "_x"},
        {"Jos\u00E9", "jos"},
        {"", "dev"},
        {"123", "dev"},
        {"ab-", "ab-"},
        {"Ada Lovelace", "adalovelace"},
        {std::string(40, 'z'), std::string(32, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudInitConfig::sanitizedUsername(c.name), c.expected);
    }
}

// ----- Families and runtimes -------------------------------------------------

TEST(GuestOSFamily, FirstRowOfTheTableWins) {
    struct Case {
        const char* text;
        std::optional<std::string> family;
    };
    // "x86_64" splits at the underscore into "x86" and "64", and no prefix begins either.
    // "debian-ubuntu" has tokens for two families, and the earlier row of the table decides, not
    // the earlier token.
    const Case cases[] = {
        {"Windows-11", "windows"},     {"my-archive", "arch"},   {"", std::nullopt},
        {"debian-ubuntu", "ubuntu"},   {"ol9-cloud", "oraclelinux"},
        {"rhel-9", "redhat"},          {"aarch64", std::nullopt}, {"AlmaLinux-9", "almalinux"},
        {"openSUSE Leap", "suse"},     {"macOS Sonoma", "macos"}, {"FreeBSD-14.1", "freebsd"},
        {"x86_64", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(guestOSFamily(c.text), c.family);
    }
}

TEST(ContainerRuntimeRules, OracleLinuxMajorVersion) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> version;
    };
    // In "cool-ol7" the first "ol" follows a letter and is skipped, and the search goes on to the
    // second, which gives 7. "ol21" lies just above the range and "Oracle Linux 20" on its upper
    // edge. The long run of nines doesn't fit 64 bits and counts as no version.
    const Case cases[] = {
        {"oraclelinux-9.4", 9},
        {"oracle_linux 8", 8},
        {"ol10-uek", 10},
        {"oraclelinux-6", std::nullopt},
        {"tool9", std::nullopt},
        {"OL 9", 9},
        {"Oracle Linux 20", 20},
        {"ol21", std::nullopt},
        {"oraclelinux-6-ol8", 8},
        {"ol99999999999999999999999", std::nullopt},
        {"oraclelinux", std::nullopt},
        {"cool-ol7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(oracleLinuxMajorVersion(c.text), c.version);
    }
}

TEST(ContainerRuntimeRules, UnsupportedRuntimesAndChoices) {
    using R = ContainerRuntime;
    struct Case {
        const char* text;
        std::set<R> unsupported;
        const char* choices;
    };
    // A text that names no family is not restricted. "oraclelinux" without a version gets the same
    // set as "ol8-cloud", and only version 9 keeps docker.
    const Case cases[] = {
        {"ubuntu-24.04", {}, "containerd, docker, podman, k3s or none"},
        {"something else", {}, "containerd, docker, podman, k3s or none"},
        {"alpine-3.20", {R::podman, R::k3s}, "containerd, docker or none"},
        {"oraclelinux-9", {R::k3s}, "containerd, docker, podman or none"},
        {"oraclelinux", {R::docker, R::k3s}, "containerd, podman or none"},
        {"ol8-cloud", {R::docker, R::k3s}, "containerd, podman or none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The set computed here is passed on, so the expected wording is checked against what the
        // rule returns and not against the table's copy.
        const auto unsupported = unsupportedContainerRuntimes(c.text);
        EXPECT_EQ(unsupported, c.unsupported);
        EXPECT_EQ(containerRuntimeChoicesText(unsupported), c.choices);
    }
}

TEST(ContainerRuntimeRules, GuestDockerSocketPath) {
    EXPECT_EQ(guestDockerSocketPath(ContainerRuntime::docker, std::nullopt), "/var/run/docker.sock");
    EXPECT_EQ(guestDockerSocketPath(ContainerRuntime::podman, 1000),
              "/run/user/1000/podman/podman.sock");
    EXPECT_EQ(guestDockerSocketPath(ContainerRuntime::podman, std::nullopt), std::nullopt);
    // A uid makes no difference to runtimes without such a socket.
    EXPECT_EQ(guestDockerSocketPath(ContainerRuntime::containerd, 1000), std::nullopt);
    EXPECT_EQ(guestDockerSocketPath(ContainerRuntime::k3s, 1000), std::nullopt);
}

TEST(ContainerRuntimeRules, WordsAndKeyTypes) {
    // The array of runtimes and the table of their names are written out separately; this list
    // pins both the words and their order.
    const std::vector<std::string_view> words{"containerd", "docker", "podman", "k3s"};
    for (std::size_t i = 0; i < allContainerRuntimes.size(); ++i)
        EXPECT_EQ(enumName(allContainerRuntimes[i]), words[i]);
    // Reading an unknown word throws instead of falling back to some runtime.
    EXPECT_THROW(fromJSON<ContainerRuntime>(Json("K3s")), DecodingError);

    const auto& types = openSSHKeyTypes();
    // The count catches a type added or dropped without a matching change here.
    EXPECT_EQ(types.size(), 8u);
    EXPECT_TRUE(types.contains("sk-ecdsa-sha2-nistp256@openssh.com"));
    // Type words are looked up exactly as written, so callers must not expect letter case to be
    // ignored.
    EXPECT_FALSE(types.contains("SSH-RSA"));
}

}  // namespace
}  // namespace corvane

// The cloud-image form: the first problem it words, the keys it takes, the
// request it makes, the choices it remembers, the account-name and key-label
// rules, and what its sections offer per image.
#include "app/create/cloud_image_sections.h"
#include "app/create/create_sheet_test_fixture.h"
#include "app/create/form_text.h"
#include "models/networks/custom_network_config.h"

namespace corvane::app {
namespace {

using namespace create_testing;

// Drives the cloud-image form through a fixture that supplies its environment, the stored
// defaults, the keys on disk and the library's catalogue. Tests that need another login, uid or
// key maker alter a copy of the environment and build their own form from it. Searching for and
// making keys run off the main queue, so those tests wait on the form's flags before reading
// results. The section rules are checked as free functions over the catalogue and the form. The
// last test goes through a whole sheet, because the form alone knows nothing of the catalogue.
struct FormTest : CreateSheetTest {
    std::unique_ptr<CloudImageFormModel> form = std::make_unique<CloudImageFormModel>(formEnvironment());
};

TEST_F(FormTest, ANewForm)
{
    EXPECT_EQ(form->image(), "ubuntu-26.04");
    EXPECT_EQ(form->network(), "dev");
    EXPECT_TRUE(form->autoForwardPorts());
    EXPECT_TRUE(form->installAgent());
    EXPECT_EQ(form->username(), "tester");
    EXPECT_FALSE(form->rosetta());
    EXPECT_EQ(form->runtime(), std::nullopt);
    // Reserved names are caught whatever their case, and "1234" has nothing left once leading
    // digits are dropped, so all three logins end as "dev".
    for (const char* login : {"root", "Admin", "1234"}) {
        auto environment = formEnvironment();
        environment.loginName = login;
        EXPECT_EQ(CloudImageFormModel(environment).username(), "dev") << login;
    }
}

TEST_F(FormTest, RemembersTheRuntimeAndTheHomeShare)
{
    struct Case {
        const char* stored;
        std::optional<ContainerRuntime> runtime;
    };
    // Stored text must match a runtime's name exactly: "Docker" with a capital reads as no
    // runtime, just like "none".
    for (const Case& c : {Case{"none", std::nullopt}, Case{"Docker", std::nullopt}, Case{"k3s", ContainerRuntime::k3s},
                          Case{"podman", ContainerRuntime::podman}}) {
        defaults.setString(kLastRuntimeKey, c.stored);
        // A new model is built after each write, since the fixture's form was made before any of
        // them.
        EXPECT_EQ(CloudImageFormModel(formEnvironment()).runtime(), c.runtime) << c.stored;
    }
    // The loop leaves "podman" stored, so docker in the next form can only have come from
    // rememberChoices().
    form->setRuntime(ContainerRuntime::docker);
    form->setMountHome(true);
    form->rememberChoices();
    CloudImageFormModel next(formEnvironment());
    EXPECT_EQ(next.runtime(), std::optional<ContainerRuntime>(ContainerRuntime::docker));
    EXPECT_TRUE(next.mountHome());
}

TEST_F(FormTest, ValidationMessagesInOrder)
{
    struct Case {
        std::string image, custom, extra, userData;
        std::optional<std::string> message;
    };
    // Each row gives the form's fields and the one message expected. A refused key line is quoted
    // by its first 24 characters and an ellipsis, which is added to shorter lines too: "ssh-rsa "
    // is 8 characters, so 16 of the body follow. That row's body has 30 characters and no padding,
    // so it isn't strict base64. Its "hello" would fail as well, which shows that keys are
    // reported before user data. User data is judged after leading blank lines, and by prefix
    // alone, so "#cloud-configuration" passes.
    const Case cases[] = {
        {"", "", "", "", "Choose an image."},
        {"", "  /images/debian.qcow2\n", "", "", std::nullopt},
        {"ubuntu-26.04", "", "ssh-ed25519\tAAAA", "", "\"ssh-ed25519\tAAAA\u2026\" isn't an OpenSSH public key."},
        {"ubuntu-26.04", "", "ssh-ed25519 AAA", "", "\"ssh-ed25519 AAA\u2026\" isn't an OpenSSH public key."},
        {"ubuntu-26.04", "", "SSH-ED25519 AAAA", "", "\"SSH-ED25519 AAAA\u2026\" isn't an OpenSSH public key."},
        // A type word and three bytes are no key.
        {"ubuntu-26.04", "", "ecdsa-sha2-nistp256 AAAA", "",
         "\"ecdsa-sha2-nistp256 AAAA\u2026\" isn't an OpenSSH public key."},
        {"ubuntu-26.04", "", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ bad body!\nalso bad", "hello",
         "\"ssh-rsa AAAAB3NzaC1yc2EA\u2026\" isn't an OpenSSH public key."},
        {"ubuntu-26.04", "", "", "hello", "User data: Must start with #cloud-config, a #! script line, or ## template: jinja."},
        {"ubuntu-26.04", "", "", "  \n\n ", std::nullopt},
        {"ubuntu-26.04", "", "", "\n#!/bin/sh\necho hi", std::nullopt},
        {"ubuntu-26.04", "", "", "#cloud-configuration", std::nullopt},
    };
    // One form serves all the rows, so every field is set each time; otherwise a bad key from one
    // row would hide the next row's message.
    for (const auto& c : cases) {
        form->setImage(c.image);
        form->setCustomSource(c.custom);
        form->setExtraKeys(c.extra);
        form->setUserData(c.userData);
        EXPECT_EQ(form->validationMessage(), c.message) << c.extra << c.userData;
    }
    form->setImage("");
    form->setCustomSource("  /images/debian.qcow2\n");
    EXPECT_EQ(form->imageReference(), "/images/debian.qcow2");
}

TEST_F(FormTest, TypedKeysAndTheRequest)
{
    // The two spaces before the comment are deliberate: trimming takes only the ends of a line and
    // must leave its inside as typed.
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKjJ+GZA+LruveYKb0wselrY5QfwdjoNXI+8H1Ybucjo  work laptop";
    form->setExtraKeys("\n\n  " + key + "  \nnot a key");
    // extraKeyLines() keeps lines that aren't keys, so that validation can quote them;
    // authorizedKeys() drops them.
    EXPECT_EQ(form->extraKeyLines(), (std::vector<std::string>{key, "not a key"}));
    EXPECT_EQ(form->authorizedKeys(), (std::vector<std::string>{key}));
    EXPECT_FALSE(form->hasNoKeys());
    form->setExtraKeys("");
    // No search has run on this form, and that counts as ended: only a running search holds the
    // answer back.
    EXPECT_TRUE(form->hasNoKeys());

    // User data goes out exactly as typed, with its leading and trailing newlines, while the
    // project directory is trimmed.
    form->setUserData("\n#!/bin/sh\n");
    form->setProjectDirectory("  /src/app  ");
    form->setRuntime(ContainerRuntime::podman);
    const UUID location = UUID::random();
    auto request = form->makeRequest("dev", 4, 4096, 64, location, std::string("ubuntu"), false);
    const Json sent = parseJSON(encodeJSON(request));
    // The whole object is compared, so a field too many fails as surely as one missing. There is
    // no "network" here: the form's default "dev" is left out of the request, and "nat" further
    // down is sent.
    const Json expected = {
        {"image", "ubuntu-26.04"}, {"name", "dev"}, {"cpuCount", 4}, {"memoryMB", 4096}, {"diskSizeGB", 64},
        {"locationID", location.string()}, {"username", "tester"}, {"uid", 501}, {"fullName", "Test User"},
        {"sshAuthorizedKeys", Json::array()}, {"userData", "\n#!/bin/sh\n"}, {"installGuestAgent", true},
        {"containerRuntime", "podman"}, {"mountHome", false}, {"projectDirectory", "/src/app"}, {"rosetta", false},
        {"autoForwardPorts", true}, {"iconName", "ubuntu"}, {"nestedVirtualization", false},
    };
    EXPECT_EQ(sent, expected);

    form->setNetwork("nat");
    // An emptied account name falls back to "Tester" in the request, with its capital, and not to
    // the "tester" a new form starts with.
    form->setUsername("");
    form->setProjectDirectory("   ");
    form->setUserData("   ");
    // Fields holding only spaces are sent as absent, not as empty strings. Rosetta differs: off is
    // sent as an explicit false.
    request = form->makeRequest("dev", 4, 4096, 64, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(request.network, std::optional<std::string>("nat"));
    EXPECT_EQ(request.username, "Tester");
    EXPECT_EQ(request.projectDirectory, std::nullopt);
    EXPECT_EQ(request.userData, std::nullopt);
    EXPECT_EQ(request.rosetta, std::optional<bool>(false));
    EXPECT_EQ(request.locationID, std::nullopt);
}

// Run by root, the form gives the guest's account no uid of its own: uid 0
// is the guest's root, and an account made with it clashes with root (the
// account isn't made, so neither its keys nor the agent's setup arrive).
TEST_F(FormTest, RootsUIDIsNotTheGuestAccounts)
{
    auto environment = formEnvironment();
    environment.uid = 0;
    environment.loginName = "root";
    CloudImageFormModel byRoot(environment);
    // The name is set by hand because a form opened by root would start with "dev".
    byRoot.setUsername("alice");
    const Json sent = parseJSON(encodeJSON(byRoot.makeRequest("dev", 2, 2048, 8, std::nullopt, std::nullopt, std::nullopt)));
    // The key itself must be missing; a null or a zero under "uid" would fail here.
    EXPECT_FALSE(sent.contains("uid")) << sent.dump();
    EXPECT_EQ(sent.value("username", std::string()), "alice");
}

TEST_F(FormTest, DiscoveryAndCreation)
{
    // These bodies are only three bytes long, too short for a typed key, yet authorizedKeys()
    // returns them below: lines found by discovery aren't put through the typed-key check.
    keysOnDisk = {{"ssh-ed25519 AAAA laptop", "id_ed25519.pub"}, {"ssh-rsa AAAA agent", "ssh-agent"}};
    form->discoverKeys();
    form->discoverKeys();  // one search at a time
    // The flag is raised inside discoverKeys(), before the pool has done anything, and that is
    // what lets the second call see a search running.
    EXPECT_TRUE(form->discoveringKeys());
    // While the search runs the form doesn't yet claim there are no keys, so the user isn't told
    // so too early.
    EXPECT_FALSE(form->hasNoKeys());
    // The result arrives on the main queue, so the test has to let that queue run; reading the
    // keys straight away would find none.
    ASSERT_TRUE(runUntil([&] { return !form->discoveringKeys(); }));
    EXPECT_EQ(form->discoveredKeys(), keysOnDisk);
    EXPECT_EQ(form->selectedKeys(), (std::set<std::string>{"ssh-ed25519 AAAA laptop", "ssh-rsa AAAA agent"}));
    form->setKeySelected("ssh-rsa AAAA agent", false);
    EXPECT_EQ(form->authorizedKeys(), (std::vector<std::string>{"ssh-ed25519 AAAA laptop"}));
    form->setKeySelected("ssh-ed25519 AAAA laptop", false);
    EXPECT_TRUE(form->authorizedKeys().empty());
    // Deselecting every key empties authorizedKeys(), but keys were still found, so hasNoKeys()
    // stays false.
    EXPECT_FALSE(form->hasNoKeys());

    form->createKey();
    EXPECT_TRUE(form->creatingKey());
    ASSERT_TRUE(runUntil([&] { return !form->creatingKey(); }));
    // The two found keys stay, deselected, and the new one joins them as the third, already
    // selected.
    EXPECT_EQ(form->discoveredKeys().size(), 3u);
    EXPECT_TRUE(form->selectedKeys().count("ssh-ed25519 AAAA made"));

    auto failing = formEnvironment();
    // An exception thrown by the key maker must not escape the pool: its text becomes
    // keyCreationError, and creatingKey() falls just as it does after a success.
    failing.createKey = [](const std::filesystem::path&) -> SSHKey { throw std::runtime_error("No room for a key."); };
    CloudImageFormModel other(failing);
    other.createKey();
    ASSERT_TRUE(runUntil([&] { return !other.creatingKey(); }));
    EXPECT_EQ(other.keyCreationError(), std::optional<std::string>("No room for a key."));
}

TEST(CloudImageFormRules, AccountNames)
{
    struct Case {
        const char* typed;
        std::optional<std::string> normalized;
    };
    // No value means that the typed text stays, for one of three reasons: it is empty, it is
    // normal already ("ann"), or its result would be "dev" ("root", "Admin", "!!!"). Forty letters
    // are cut to 32. The long string is a named variable because the table keeps only a pointer to
    // its characters.
    const std::string forty(40, 'a');
    const Case cases[] = {{"Dev User", "devuser"}, {"Ann", "ann"}, {"123abc", "abc"}, {"root", std::nullopt},
                          {"Admin", std::nullopt}, {"!!!", std::nullopt}, {"", std::nullopt}, {"ann", std::nullopt},
                          {forty.c_str(), std::string(32, 'a')}};
    for (const auto& c : cases) EXPECT_EQ(normalizedUsername(c.typed), c.normalized) << c.typed;
}

TEST(CloudImageFormRules, KeyLabels)
{
    // Everything after the second field is the comment, spaces included, so "work laptop" stays
    // whole.
    EXPECT_EQ(keyLabel("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 work laptop"), "work laptop (ssh-ed25519)");
    // The escape takes exactly four hex digits, so the 1 after it is already text: the label shows
    // the body's last ten characters, "1lZDI1NTE5".
    EXPECT_EQ(keyLabel("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"), "\u20261lZDI1NTE5 (ssh-ed25519)");
    EXPECT_EQ(keyLabel("lonely"), "lonely");
}

TEST(CloudImageFormRules, FinderOrder)
{
    std::vector<std::string> names{"Ubuntu 10", "ubuntu 9", "Alpine", "debian"};
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return finderOrderLess(a, b); });
    // Case is ignored and digits compare as numbers, so 9 comes before 10. Plain byte order would
    // give Alpine, Ubuntu 10, debian, ubuntu 9.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpine", "debian", "ubuntu 9", "Ubuntu 10"}));
}

TEST_F(FormTest, TheSourceSectionsPickerAndRepair)
{
    setCatalogue({catalogEntry("ubuntu-26.04", "Ubuntu 26.04", "ubuntu"), catalogEntry("debian-13", "Debian 13", "debian"),
                  catalogEntry("macos-27", "macOS 27", "macos", "macos")},
                 {cloudTemplate("T-10", "Image 10", "debian-13"), cloudTemplate("T-9", "image 9", std::nullopt)});
    const auto& images = library->cloudImages();
    const auto items = imagePickerItems(*library, testHost().iconNames);
    using Kind = ImagePickerItem::Kind;
    // Two templates, the header, one download, the divider and the file row make six. Debian 13 is
    // missing from the downloads because T-10 was made from it, and macOS is never offered here.
    // The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].value, "T-9");
    EXPECT_EQ(items[1].value, "T-10");
    // "T-10" is no UUID, so no library record is looked up and the icon comes from the catalogue
    // id "debian-13".
    EXPECT_EQ(items[1].icon, "debian");
    EXPECT_EQ(items[2].kind, Kind::header);
    EXPECT_EQ(items[2].title, "Download");
    EXPECT_EQ(items[3].value, "ubuntu-26.04");
    EXPECT_EQ(items[4].kind, Kind::divider);
    EXPECT_EQ(items[5].title, "Image File or URL\u2026");

    EXPECT_EQ(reconciledImage(images, "debian-13"), "T-10");
    EXPECT_EQ(reconciledImage(images, "ubuntu-26.04"), "ubuntu-26.04");
    // No template was made from the default image, so an unknown id falls to the first template by
    // name, "image 9".
    EXPECT_EQ(reconciledImage(images, "gone"), "T-9");
    EXPECT_EQ(reconciledImage(images, ""), "");
    EXPECT_EQ(reconciledImage(std::nullopt, "ubuntu-26.04"), "");
    EXPECT_EQ(imageHelpText(images, "T-10"), "The VM stores only its own changes; the template stays as it is.");
    EXPECT_EQ(imageHelpText(images, "ubuntu-26.04"),
              "Downloaded from the vendor, checked against their checksum, and kept as a template for next time.");
    EXPECT_EQ(imageHelpText(images, ""),
              "A distribution's cloud image (qcow2 or raw, optionally .xz). It becomes a template the first time, "
              "shared by every VM made from it.");
}

TEST_F(FormTest, TheDevelopmentSectionFollowsTheFamily)
{
    auto freebsdTemplate = cloudTemplate("T-BSD", "My box", std::nullopt);
    freebsdTemplate.source.guestOS = "freebsd";
    setCatalogue({catalogEntry("alpine-3", "Alpine", "alpine"), catalogEntry("bsd-14", "FreeBSD", "freebsd", "freebsd"),
                  catalogEntry("ol", "Oracle Linux", "oraclelinux")},
                 {freebsdTemplate, cloudTemplate("T-OL9", "OL", "oraclelinux-9"), cloudTemplate("T-OL8", "OL8", "oraclelinux-8")});
    const auto& images = library->cloudImages();
    using R = ContainerRuntime;
    struct Case {
        std::string image, custom;
        bool freebsd, oracle;
        std::vector<R> runtimes;
    };
    // The expected lists also fix the order of the runtimes. Oracle Linux 9 keeps docker and 8
    // loses it; the catalogue entry "ol" is judged by its family, which has no version, and comes
    // out like 8. FreeBSD in a custom source is found in any letter case.
    const Case cases[] = {
        {"alpine-3", "", false, false, {R::containerd, R::docker}},
        {"bsd-14", "", true, false, {R::containerd, R::docker, R::podman, R::k3s}},
        {"T-BSD", "", true, false, {R::containerd, R::docker, R::podman, R::k3s}},
        {"", "https://example.com/FreeBSD-14.qcow2", true, false, {R::containerd, R::docker, R::podman, R::k3s}},
        {"T-OL9", "", false, true, {R::containerd, R::docker, R::podman}},
        {"T-OL8", "", false, true, {R::containerd, R::podman}},
        {"ol", "", false, true, {R::containerd, R::podman}},
    };
    for (const auto& c : cases) {
        form->setImage(c.image);
        form->setCustomSource(c.custom);
        EXPECT_EQ(imageIsFreeBSD(images, *form), c.freebsd) << c.image;
        EXPECT_EQ(imageIsOracleLinux(images, *form), c.oracle) << c.image;
        EXPECT_EQ(availableRuntimes(images, *form), c.runtimes) << c.image;
    }
    EXPECT_EQ(runtimeTitle(R::containerd), "containerd + nerdctl");
    EXPECT_EQ(runtimeTitle(std::nullopt), "None");

    CustomNetworkConfig defaultNetwork;
    defaultNetwork.id = *UUID::parse(kDefaultNetworkIDText);
    defaultNetwork.name = "Default Corvane Network";
    // The default network already has its fixed row, so listing it adds neither a second row nor a
    // divider.
    EXPECT_EQ(networkPickerItems({defaultNetwork}).size(), 2u);
    CustomNetworkConfig lab;
    lab.id = UUID::random();
    lab.name = "Lab";
    const auto items = networkPickerItems({defaultNetwork, lab});
    // The row with two empty strings is the divider; a custom network's value is its id.
    EXPECT_EQ(items, (std::vector<NetworkPickerItem>{{"Default Corvane Network", "dev"},
                                                     {"NAT (private to this VM)", "nat"},
                                                     {"", ""},
                                                     {"Lab", lab.id.string()}}));
}

TEST_F(FormTest, ARuntimeTheNewImageCantRunIsDropped)
{
    setCatalogue({catalogEntry("ubuntu-26.04", "Ubuntu", "ubuntu")}, {cloudTemplate("T-OL8", "OL8", "oraclelinux-8")});
    auto sheet = makeSheet();
    sheet->cloudForm().setRuntime(ContainerRuntime::docker);
    sheet->cloudForm().setImage("T-OL8");
    EXPECT_EQ(sheet->cloudForm().runtime(), std::nullopt);
    sheet->cloudForm().setImage("ubuntu-26.04");
    // Going back to an image that could run docker doesn't bring the choice back: it was cleared,
    // not hidden.
    EXPECT_EQ(sheet->cloudForm().runtime(), std::nullopt);

    // The custom source alone changes nothing.
    sheet->cloudForm().setImage("");
    // Podman is chosen after the image is cleared, so only the custom source below could drop it.
    // Its file name suggests Alpine, whose family can't run podman.
    sheet->cloudForm().setRuntime(ContainerRuntime::podman);
    sheet->cloudForm().setCustomSource("/images/alpine-3.qcow2");
    EXPECT_EQ(sheet->cloudForm().runtime(), std::optional<ContainerRuntime>(ContainerRuntime::podman));
}

}  // namespace
}  // namespace corvane::app

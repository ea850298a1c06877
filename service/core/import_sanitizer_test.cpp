/*
 * Runs sanitizeImportedConfig on small JSON documents and compares the whole document afterwards,
 * so a stray change to another key fails a case just as a missing change does. Refusals are
 * checked for their error kind and exact message, edits for the exact list of warnings. The
 * cloud-init name has a test of its own, which reads the replacement from the result instead of
 * spelling it out.
 */
#include "service/core/import_sanitizer.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

// Each document must be refused with the name in `named` between the parentheses of the message,
// and must equal its earlier copy afterwards.
TEST(ImportSanitizer, RefusesFilesOutsideTheBundleWithoutChangingAnything) {
    struct Case {
        const char* document;
        const char* named;
    };
    // An empty `named` marks a missing name: in the first row "ok.img" passes and the empty object
    // after it is refused. In the backslash row the raw literal holds a JSON escape, so both sides
    // come to a single backslash between a and b. The last row has two bad names, and expecting
    // "x/y" fixes that disks are checked before layers.
    const std::vector<Case> cases = {
        {R"({"additionalDisks":[{"fileName":"ok.img"},{}]})", ""},
        {R"({"additionalDisks":[{"fileName":"../../etc/passwd"}]})", "../../etc/passwd"},
        {R"({"bootDiskLayers":{"bases":[]}})", ""},
        {R"({"bootDiskLayers":{"overlayFileName":"top.asif","bases":[{"fileName":".."}]}})", ".."},
        {R"({"bootDiskLayers":{"overlayFileName":"top.asif","bases":[{"fileName":"a/b"}]}})", "a/b"},
        {R"({"bootDiskLayers":{"overlayFileName":"top.asif","bases":[{"fileName":"a\\b"}]}})", "a\\b"},
        {R"({"additionalDisks":[{"fileName":"x/y"}],"bootDiskLayers":{"overlayFileName":"/z"}})", "x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto document = Json::parse(c.document);
        // Gives every document something the sanitizer would change, from true to false. If an
        // edit ever moved ahead of the file name checks, the comparison with `before` would fail.
        document["autoStart"] = true;
        const auto before = document;
        try {
            sanitizeImportedConfig(document);
            // ADD_FAILURE records the failure and carries on, so the comparison after the try
            // block and the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.kind(), ServiceErrorCode::usage);
            EXPECT_EQ(error.localizedDescription(), std::string("This bundle's config names a file outside the bundle (") +
                                                        c.named + "), so Corvane won't import it.");
        }
        EXPECT_EQ(document, before);
    }
}

// Each row gives a document, what it must become and the exact warnings in order. Rows with two
// equal documents and no warnings cover input that has to pass untouched.
TEST(ImportSanitizer, EachChangeAndItsWarning) {
    struct Case {
        const char* name;
        const char* document;
        const char* expected;
        std::vector<std::string> warnings;
    };
    // In the "port forwards" row the first and fourth entries are rewritten, localhost and ::1
    // stay, and the entry with only a hostPort gains no address; two rewrites still give one
    // warning. The last row names its keys in the reverse of the order in which the code handles
    // them, so it passes only if warnings follow the steps and not the document. A new step needs
    // its warning placed accordingly.
    const std::vector<Case> cases = {
        {"plain layered disk passes", R"({"bootDiskLayers":{"overlayFileName":"top.asif","bases":[{"fileName":"disk.asif"}]}})",
         R"({"bootDiskLayers":{"overlayFileName":"top.asif","bases":[{"fileName":"disk.asif"}]}})", {}},
        {"one shared folder", R"({"sharedFolders":[{"hostPath":"/Users/a/src","readOnly":true}]})",
         R"({"sharedFolders":[]})",
         {"Removed a shared folder from the Mac that made the bundle (/Users/a/src); add your own in Settings → Sharing."}},
        {"two shared folders, one without path", R"({"sharedFolders":[{"hostPath":"/p"},{"name":"x"}]})",
         R"({"sharedFolders":[]})",
         {"Removed 2 shared folders from the Mac that made the bundle (/p); add your own in Settings → Sharing."}},
        {"shared folders of another type", R"({"sharedFolders":["/p"]})", R"({"sharedFolders":["/p"]})", {}},
        {"one disk image", R"({"storageImages":[{"path":"/Volumes/x.iso"}]})", R"({"storageImages":[]})",
         {"Detached an external disk image outside the bundle (/Volumes/x.iso)."}},
        {"two disk images", R"({"storageImages":[{"path":"/a.iso"},{"path":"/b.iso"}]})", R"({"storageImages":[]})",
         {"Detached 2 external disk images outside the bundle (/a.iso, /b.iso)."}},
        {"usb devices", R"({"usbPassthroughDevices":[{"vendorID":1}]})", R"({"usbPassthroughDevices":[]})",
         {"Cleared the USB devices it captured automatically."}},
        {"auto-start on", R"({"autoStart":true})", R"({"autoStart":false})", {"Turned off start at login."}},
        {"auto-start off", R"({"autoStart":false})", R"({"autoStart":false})", {}},
        {"port forwards",
         R"({"portForwards":[{"hostAddress":"0.0.0.0","hostPort":80},{"hostAddress":"localhost"},{"hostAddress":"::1"},{"hostAddress":""},{"hostPort":22}]})",
         R"({"portForwards":[{"hostAddress":"127.0.0.1","hostPort":80},{"hostAddress":"localhost"},{"hostAddress":"::1"},{"hostAddress":"127.0.0.1"},{"hostPort":22}]})",
         {"Port forwards that listened on the network now listen on this Mac only (127.0.0.1)."}},
        {"loopback port forwards", R"({"portForwards":[{"hostAddress":"127.0.0.1"}]})",
         R"({"portForwards":[{"hostAddress":"127.0.0.1"}]})", {}},
        {"upper-case localhost reaches the network", R"({"remoteAccess":{"bindAddress":"LOCALHOST","port":5900}})",
         R"({"remoteAccess":{"bindAddress":"127.0.0.1","port":5900}})", {"Remote access now listens on this Mac only."}},
        {"cloud-init name already valid", R"({"cloudInit":{"username":"dev"}})", R"({"cloudInit":{"username":"dev"}})",
         {}},
        {"macOS account with a directive", R"({"macProvisioning":{"username":"a\nProxyCommand x"},"name":"m"})",
         R"({"name":"m"})", {"Dropped the macOS setup account, whose name wasn't a valid account name."}},
        {"macOS account empty", R"({"macProvisioning":{"username":""}})", R"({"macProvisioning":{"username":""}})",
         {}},
        {"macOS account valid", R"({"macProvisioning":{"username":"admin_1"}})",
         R"({"macProvisioning":{"username":"admin_1"}})", {}},
        {"warnings in step order", R"({"macProvisioning":{"username":"-x"},"autoStart":true,"sharedFolders":[{"hostPath":"/s"}]})",
         R"({"autoStart":false,"sharedFolders":[]})",
         {"Removed a shared folder from the Mac that made the bundle (/s); add your own in Settings → Sharing.",
          "Turned off start at login.", "Dropped the macOS setup account, whose name wasn't a valid account name."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = Json::parse(c.document);
        // This call edits `document` in place, so it has to run before the comparison below. That
        // one is between parsed values, so spacing in the literals doesn't matter.
        EXPECT_EQ(sanitizeImportedConfig(document), c.warnings);
        EXPECT_EQ(document, Json::parse(c.expected));
    }
}

// Leaves the exact replacement open: it must differ from "Root User" and be the same name that the
// warning quotes. The rules of sanitizedUsername can therefore change without breaking this test,
// as long as they still alter a name like this one.
TEST(ImportSanitizer, InvalidCloudInitNameIsReplacedByTheSanitisedOne) {
    auto document = Json::parse(R"({"cloudInit":{"username":"Root User"}})");
    const auto warnings = sanitizeImportedConfig(document);
    const auto fixed = document["cloudInit"]["username"].get<std::string>();
    EXPECT_NE(fixed, "Root User");
    EXPECT_EQ(warnings, std::vector<std::string>{"The guest account name \"Root User\" wasn't a valid account name; it's \"" +
                                                 fixed + "\" now."});
}

}  // namespace
}  // namespace corvane::service

#include "agents/macos/app/login_item.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unicode/unistr.h>

#include "agents/common/system.h"
#include "agents/macos/payloads/agent_log.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/mounted_volumes.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/security/code_hash.h"

namespace corvane::macagent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignatureKey = "loginItemSignature";

std::string lowerCased(const std::string& text)
{
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

bool isPermissionDenied(const platform::Error& error)
{
    if (error.is(std::errc::operation_not_permitted)) return true;
    return lowerCased(error.localizedDescription()).find("not permitted") != std::string::npos;
}

launchd::AgentService agentService()
{
    return launchd::AgentService(kLoginItemPlistName, platform::Bundle::main().location());
}

platform::UserDefaults defaults() { return platform::UserDefaults(kAgentDefaultsSuite); }

void storeSignature(const std::optional<std::string>& signature)
{
    if (!signature) return;
    try {
        defaults().setString(kSignatureKey, *signature);
    } catch (const std::exception&) {
        // A signature not kept only means the next start registers again.
    }
}

void removeOldLaunchAgentFile()
{
    const fs::path file = AgentLoginItem::fallbackFilePath();
    if (!platform::itemExists(file)) return;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        agentLog("[CorvaneAgent] Could not remove the old LaunchAgent file: " +
                 platform::FileError::fromErrno(ec.value(), file, "remove").localizedDescription());
        return;
    }
    agentLog("[CorvaneAgent] Removed the old LaunchAgent file; the login item is now registered as an app.");
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};

bool writeFallbackLaunchAgent()
{
    const auto executable = AgentLoginItem::bundleGuestPath() + "/Contents/MacOS/CorvaneAgent";
    const fs::path file = AgentLoginItem::fallbackFilePath();
    try {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw platform::FileError::fromErrno(ec.value(), file.parent_path(), "create the folder");
        std::unique_ptr<void, PlistFree> dict(plist_new_dict());
        plist_dict_set_item(dict.get(), "Label", plist_new_string(kLoginItemLabel));
        plist_t arguments = plist_new_array();
        plist_array_append_item(arguments, plist_new_string(executable.c_str()));
        plist_dict_set_item(dict.get(), "ProgramArguments", arguments);
        plist_dict_set_item(dict.get(), "RunAtLoad", plist_new_bool(1));
        plist_t keepAlive = plist_new_dict();
        plist_dict_set_item(keepAlive, "SuccessfulExit", plist_new_bool(0));
        plist_dict_set_item(dict.get(), "KeepAlive", keepAlive);
        plist_dict_set_item(dict.get(), "LimitLoadToSessionType", plist_new_string("Aqua"));
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(dict.get(), &xml, &length);
        const std::string text(xml, length);
        std::free(xml);
        platform::writeFileAtomically(file, text, 0644);
        return true;
    } catch (const platform::Error& error) {
        agentLog("[CorvaneAgent] Could not write the fallback LaunchAgent: " + error.localizedDescription());
        return false;
    }
}

}  // namespace

std::string AgentLoginItem::bundleGuestPath()
{
    const auto host = platform::standardizedPath(platform::Bundle::main().location()).string();
    if (const auto guest = agent::guestSystem().guestPathOf(host)) return *guest;
    return host;
}

std::string AgentLoginItem::fallbackFilePath()
{
    return (platform::homeDirectory() / "Library" / "LaunchAgents" / kLoginItemPlistName).string();
}

std::optional<std::string> AgentLoginItem::signatureIdentity() { return security::ownUniqueCodeHash(); }

bool AgentLoginItem::launchedByLaunchd()
{
    const char* name = std::getenv("XPC_SERVICE_NAME");
    return name != nullptr && std::string_view(name) == kLoginItemLabel;
}

LoginItemOutcome AgentLoginItem::registerLoginItem()
{
    const auto signature = signatureIdentity();
    const auto status = agentService().status();
    if (status == launchd::ServiceStatus::requiresApproval) {
        agentLog("[CorvaneAgent] Login item awaiting approval in System Settings.");
        return {LoginItemOutcome::Kind::needsApproval, {}};
    }
    if (status == launchd::ServiceStatus::enabled) {
        bool ours = launchedByLaunchd() || !signature;
        if (!ours) ours = defaults().stringForKey(kSignatureKey) == signature;
        if (ours) {
            agentLog("[CorvaneAgent] Login item already registered.");
            storeSignature(signature);
            removeOldLaunchAgentFile();
            return {LoginItemOutcome::Kind::registered, {}};
        }
        agentLog("[CorvaneAgent] Login item was registered by a differently signed copy; registering this one.");
        try {
            agentService().unregisterService();
        } catch (const platform::Error& error) {
            agentLog("[CorvaneAgent] Couldn't unregister the old login item: " + error.localizedDescription());
        }
    }
    try {
        agentService().registerService();
    } catch (const platform::Error& error) {
        if (isPermissionDenied(error)) {
            agentLog("[CorvaneAgent] Login item is switched off in System Settings; leaving it that way.");
            return {LoginItemOutcome::Kind::switchedOff, {}};
        }
        const auto reason = error.localizedDescription();
        agentLog("[CorvaneAgent] SMAppService registration failed (" + reason + "); using a plain LaunchAgent instead.");
        if (writeFallbackLaunchAgent()) return {LoginItemOutcome::Kind::fallbackLaunchAgent, reason};
        return {LoginItemOutcome::Kind::failed, reason};
    }
    if (agentService().status() == launchd::ServiceStatus::requiresApproval) {
        agentLog("[CorvaneAgent] Login item registered; waiting for approval in System Settings.");
        return {LoginItemOutcome::Kind::needsApproval, {}};
    }
    agentLog("[CorvaneAgent] Login item registered for " + bundleGuestPath() + ".");
    storeSignature(signature);
    removeOldLaunchAgentFile();
    return {LoginItemOutcome::Kind::registered, {}};
}

bool AgentLoginItem::isRunningFromInstallerVolume()
{
    const auto bundle = bundleGuestPath();
    if (const auto volume = platform::volumeContaining(bundle); volume && volume->readOnly) return true;
    return bundle.starts_with("/Volumes/Corvane Agent/");
}

std::string AgentLoginItem::installFolder()
{
    const auto applications = agent::guestSystem().hostPath("/Applications");
    if (::access(applications.c_str(), W_OK) == 0) return "/Applications";
    const auto home = platform::homeDirectory() / "Applications";
    std::error_code ec;
    fs::create_directories(home, ec);
    if (const auto guest = agent::guestSystem().guestPathOf(home.string())) return *guest;
    return home.string();
}

}  // namespace corvane::macagent

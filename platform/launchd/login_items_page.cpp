/*
 * Builds the Login Items page's rows from the live status of each service, and carries out the
 * switch for one of them. A switch first looks its row up afresh, refuses an item that can't be
 * switched, does nothing if the state already matches, and then acts by the row's kind. The
 * agent's switch goes through the user's choices file, a daemon's through its systemd socket unit
 * or an approval file. Failures raised here carry a sentence on what failed and another on what to
 * do next.
 */
#include "platform/launchd/login_items_page.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/login_items.h"

namespace corvane::launchd {

namespace fs = std::filesystem;
using platform::Error;

namespace {

using Kind = LoginItemRow::Kind;
using Section = LoginItemRow::Section;

Error pageError(ServiceManagementErrorCode code, std::string description, std::string suggestion)
{
    return Error(std::string(kServiceManagementErrorDomain), static_cast<long>(code), std::move(description),
                 {.recoverySuggestion = std::move(suggestion)});
}

std::string labelOf(std::string_view plistName)
{
    std::string label(plistName);
    // Six characters is the length of ".plist": "com.halvorn.corvane.adminhelper.plist" becomes
    // "com.halvorn.corvane.adminhelper". A name without the ending is returned unchanged.
    if (label.ends_with(".plist")) label.resize(label.size() - 6);
    return label;
}

// The network fabric's daemon is the system's own, not one the bundle ships:
// it is registered by the first root program that needs it, so its status
// is read from the machine's list (or its socket unit) alone.
ServiceStatus networkDaemonStatus()
{
    const std::string label = labelOf(kNetworkDaemonPlist);
    // A unit root means systemd manages the daemons, and then the approval files play no part.
    // switchDaemon makes the same test, so the status shown and the switch turned belong to the
    // same mechanism.
    if (auto root = daemonUnitRoot()) return systemdUnitStatus(*root, *daemonSocketUnit(label));
    std::error_code error;
    // The error_code overload returns false when the lookup fails, so an unreadable folder reads
    // as not registered instead of throwing.
    if (!fs::exists(launchDaemonsDirectory() / std::string(kNetworkDaemonPlist), error))
        return ServiceStatus::notRegistered;
    return daemonIsApproved(label) ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
}

ServiceStatus daemonStatus(std::string_view plistName, const std::optional<fs::path>& bundle)
{
    if (plistName == kNetworkDaemonPlist) return networkDaemonStatus();
    return DaemonService(std::string(plistName), bundle).status();
}

// The stand-in's approval of a daemon: its file, made or removed.
void approveInLists(const std::string& label, bool on)
{
    const fs::path approval = daemonApprovalPath(label);
    std::error_code error;
    if (on) {
        fs::create_directories(approval.parent_path(), error);
        if (!error) {
            try {
                platform::writeFileAtomically(approval, "", 0644);
                return;
            } catch (const Error&) {
                // The write's own error is replaced by this one, so the throw below reports
                // EACCES; a folder that couldn't be made keeps its own code.
                error = std::make_error_code(std::errc::permission_denied);
            }
        }
    } else {
        // Removing a file that is already absent sets no error, so withdrawing an approval that
        // isn't there succeeds.
        fs::remove(approval, error);
        if (!error) return;
    }
    throw Error::posix(error.value() ? error.value() : EACCES,
                       "Corvane's approval of \"" + label + "\" couldn't be " + (on ? "saved" : "removed") + ".",
                       "Ask an administrator of this computer to switch it " + std::string(on ? "on" : "off") +
                           " here, then try again.");
}

void switchDaemon(std::string_view plistName, bool on)
{
    const std::string label = labelOf(plistName);
    if (daemonUnitRoot()) {
        const auto unit = daemonSocketUnit(label);
        if (!unit)
            throw pageError(ServiceManagementErrorCode::jobNotFound,
                            "\"" + label + "\" isn't a system service of this computer.", "Reinstall Corvane, then try again.");
        switchDaemonUnit(*unit, on);
        return;
    }
    approveInLists(label, on);
}

std::string detailOf(std::string_view identifier)
{
    if (identifier == MainAppService::kApprovalName) return "Opens when you log in";
    if (identifier == kServiceAgentPlist) return "Runs and watches your VMs";
    if (identifier == kAdminHelperPlist) return "Firewall, VLANs and the tarn tool";
    // The fallback stands for the network daemon, but any unrecognised identifier gets this text
    // too, so a new row needs its own test above.
    return "Bridges and DHCP for VM networks";
}

}  // namespace

bool LoginItemRow::canSwitch() const
{
    if (kind == Kind::application) return status != ServiceStatus::notFound;
    return status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval;
}

std::string loginItemStatusText(const LoginItemRow& row)
{
    switch (row.status) {
    case ServiceStatus::enabled: return "On";
    case ServiceStatus::requiresApproval: return "Needs your approval";
    case ServiceStatus::notRegistered: return row.kind == Kind::application ? "Off" : "Not installed";
    case ServiceStatus::notFound: return "Not in this copy";
    }
    // Reached only if the status holds a value outside the enumerators above.
    return "Unknown";
}

// The bundle is settled once, here, while statuses are read on each call; every service object the
// page makes gets this same path.
LoginItemsPage::LoginItemsPage(std::optional<fs::path> appBundle)
    : appBundle_(appBundle ? std::move(appBundle) : platform::locateAppBundle())
{
}

std::vector<LoginItemRow> LoginItemsPage::rows() const
{
    std::vector<LoginItemRow> rows;
    const auto add = [&](Section section, Kind kind, std::string_view identifier, std::string title, ServiceStatus status) {
        rows.push_back({section, kind, std::string(identifier), std::move(title), detailOf(identifier), status});
    };
    add(Section::openAtLogin, Kind::application, MainAppService::kApprovalName, "Corvane",
        MainAppService(appBundle_).status());
    add(Section::background, Kind::agent, kServiceAgentPlist, "CorvaneService",
        AgentService(std::string(kServiceAgentPlist), appBundle_).status());
    add(Section::background, Kind::daemon, kAdminHelperPlist, "CorvaneAdminHelper",
        daemonStatus(kAdminHelperPlist, appBundle_));
    add(Section::background, Kind::daemon, kNetworkDaemonPlist, "Corvane Network Fabric",
        daemonStatus(kNetworkDaemonPlist, appBundle_));
    return rows;
}

std::optional<LoginItemRow> LoginItemsPage::row(std::string_view identifier) const
{
    // Queries the status of all the items to find one, and returns a copy. The identifier must
    // match exactly, including ".plist" where the item has it.
    for (auto& row : rows())
        if (row.identifier == identifier) return row;
    return std::nullopt;
}

void LoginItemsPage::setOn(std::string_view identifier, bool on) const
{
    const auto item = row(identifier);
    if (!item || !item->canSwitch())
        throw pageError(ServiceManagementErrorCode::jobNotFound,
                        "\"" + (item ? item->title : std::string(identifier)) + "\" isn't installed, so there is nothing to switch.",
                        "Open Corvane's setup to install it, then try again.");
    // An item waiting for approval is not on, so switching it off ends here: isOn() is false, on
    // is false, and no file or unit is touched.
    if (item->isOn() == on) return;
    switch (item->kind) {
    case Kind::application: {
        const MainAppService app(appBundle_);
        if (on) {
            // The user switching it on here is the approval it waited for.
            if (loginItemChoice(MainAppService::kApprovalName).kind != LoginItemChoice::Kind::allow)
                setLoginItemChoice(MainAppService::kApprovalName, LoginItemChoice::Kind::allow);
            // Comes after the choice is saved, so registration already finds the item allowed; if
            // saving throws, nothing has been registered.
            app.registerService();
        } else {
            app.unregisterService();
        }
        return;
    }
    case Kind::agent:
        // Off holds the registration, as a background item switched off is:
        // the job stops and isn't started until it is switched on again.
        setLoginItemChoice(identifier, on ? LoginItemChoice::Kind::allow : LoginItemChoice::Kind::approval);
        // The choice is saved first: if that throws, the job is left running and the agent stays
        // on. stopJob takes the label, not the plist name, and its result is ignored.
        if (!on) (void)stopJob(labelOf(identifier));
        return;
    case Kind::daemon: switchDaemon(identifier, on); return;
    }
}

void setLoginItemChoice(std::string_view plistName, LoginItemChoice::Kind kind)
{
    // The user's own file: a choice about this user's item is theirs to
    // make, needs no administrator, and never reaches another user's.
    const fs::path file = userLoginItemsFile();
    nlohmann::json choices = nlohmann::json::object();
    if (const auto text = platform::tryReadFile(file, 1 << 20)) {
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        // The existing entries are carried over, so changing one item keeps the others' choices. A
        // missing file, or one that isn't a JSON object, starts from an empty one.
        if (parsed.is_object()) choices = std::move(parsed);
    }
    const std::string key(plistName);
    switch (kind) {
    // Written, not erased, so that it overrides the machine's "approval".
    case LoginItemChoice::Kind::allow: choices[key] = "allow"; break;
    case LoginItemChoice::Kind::approval: choices[key] = "approval"; break;
    case LoginItemChoice::Kind::off:
    // Nothing is written for these two: the user's file holds only "allow" and "approval", and
    // readChoices would ignore anything else in it.
    case LoginItemChoice::Kind::error: return;
    }
    std::error_code error;
    // The error isn't examined here; a folder that couldn't be made shows up as the failed write
    // below.
    fs::create_directories(file.parent_path(), error);
    try {
        platform::writeFileAtomically(file, choices.dump(2) + "\n", 0600);
    } catch (const Error&) {
        // Whatever made the write fail, the caller gets EACCES and a sentence naming the item by
        // its label.
        throw Error::posix(EACCES, "Your choice for \"" + labelOf(plistName) + "\" couldn't be saved.",
                           "Make sure the folder .corvane/launchd in your home folder is yours and can be written, then try again.");
    }
}

}  // namespace corvane::launchd

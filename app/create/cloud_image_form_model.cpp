/*
 * Holds the state behind a form for creating a VM from a cloud image and turns it into a
 * CloudImageVMRequest. Edits go through setters that end in assign, which stores a changed value
 * and then notifies the observers of that field. Finding and creating SSH keys run as coroutines
 * started on the main queue, with the blocking part handed to dispatch::runBlocking. Their results
 * come back through finishDiscovery and finishKeyCreation, provided the model still exists.
 * validationMessage checks the same fields that makeRequest reads, but makeRequest doesn't call
 * it, so the caller has to.
 */
#include "app/create/cloud_image_form_model.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "app/create/form_text.h"
#include "app/create/ssh_keys.h"
#include "base/coding_fwd.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

// A missing setting and a word that isn't in the names table both come back as no runtime, so an
// unknown stored value never reaches the form.
std::optional<ContainerRuntime> storedRuntime(platform::UserDefaults& defaults)
{
    const auto word = defaults.stringForKey(kLastRuntimeKey);
    if (!word) return std::nullopt;
    for (const auto& [runtime, name] : EnumTraits<ContainerRuntime>::names)
        if (*word == name) return runtime;
    return std::nullopt;
}

// The arguments are taken by value because the coroutine outlives the call that started it.
// References to the caller's temporaries would dangle after the first suspension.
asio::awaitable<void> discoverOnPool(std::weak_ptr<int> alive, CloudImageFormModel* model,
                                     std::function<std::vector<SSHKey>(const std::filesystem::path&)> discover,
                                     std::filesystem::path home, std::function<void(std::vector<SSHKey>)> done)
{
    // The work owns copies of the function and the path and doesn't touch the model, which may be
    // destroyed while the search runs.
    auto work = [discover, home] {
        return discover ? discover(home) : std::vector<SSHKey>{};
    };
    auto keys = co_await dispatch::runBlocking(std::move(work));
    // The done callback captures a raw model pointer, so this check has to come after the wait and
    // before the call. An expired token means the model is gone and the result is dropped.
    if (alive.expired()) co_return;
    (void)model;
    done(std::move(keys));
}

// Outcome of one attempt to make a key: the key on success, or the error text if a standard
// exception was thrown.
struct Created {
    std::optional<SSHKey> key;
    std::optional<std::string> failure;
};

asio::awaitable<void> createOnPool(std::weak_ptr<int> alive, std::function<SSHKey(const std::filesystem::path&)> create,
                                   std::filesystem::path home, std::function<void(Created)> done)
{
    auto work = [create, home] {
        Created outcome;
        // Exceptions become text here so that failure also reaches done. Otherwise
        // finishKeyCreation wouldn't run and creatingKey_ would stay true, blocking later
        // attempts. A missing create function takes the same path.
        try {
            if (!create) throw KeyCreationError("Keys can't be made here.");
            outcome.key = create(home);
        } catch (const std::exception& error) {
            outcome.failure = error.what();
        }
        return outcome;
    };
    Created created = co_await dispatch::runBlocking(std::move(work));
    if (alive.expired()) co_return;
    done(std::move(created));
}

}  // namespace

// Collects what the form needs to know about the user and the machine. A null defaults pointer is
// allowed: the model's constructor then uses the standard defaults.
CloudImageFormEnvironment CloudImageFormEnvironment::current(platform::UserDefaults* defaults)
{
    CloudImageFormEnvironment environment;
    environment.defaults = defaults;
    environment.uid = static_cast<std::int64_t>(::getuid());
    // With no password entry, both names keep their initial values. The strings are copied because
    // getpwuid returns storage that a later call may overwrite.
    if (const passwd* entry = ::getpwuid(::getuid())) {
        if (entry->pw_name) environment.loginName = entry->pw_name;
        // The full name is the first comma-separated field of the GECOS entry.
        if (entry->pw_gecos) {
            const std::string gecos = entry->pw_gecos;
            // Without a comma, find returns npos and substr keeps the whole text. "Full Name,Room
            // 4" gives "Full Name".
            environment.fullName = gecos.substr(0, gecos.find(','));
        }
    }
    environment.home = platform::homeDirectory();
    std::error_code error;
    // The overload with an error code doesn't throw; a failed lookup counts as Rosetta not being
    // available.
    environment.rosettaAvailable = std::filesystem::exists(std::string(kRosettaRuntimeFile), error);
    environment.discoverKeys = [](const std::filesystem::path& home) { return discoverSSHKeys(home, true); };
    environment.createKey = [](const std::filesystem::path& home) { return createDefaultKey(home); };
    return environment;
}

bool isValidKeyLine(std::string_view line) { return knownHostsKey(line).has_value(); }

// defaults_ is set from environment_, not from the moved-from parameter. Members are initialized
// in declaration order, so environment_ must be declared before defaults_.
CloudImageFormModel::CloudImageFormModel(CloudImageFormEnvironment environment)
    : environment_(std::move(environment)),
      defaults_(environment_.defaults ? environment_.defaults : &platform::UserDefaults::standard())
{
    username_ = CloudInitConfig::sanitizedUsername(environment_.loginName);
    runtime_ = storedRuntime(*defaults_);
    mountHome_ = defaults_->boolForKey(kLastMountHomeKey).value_or(false);
    rosetta_ = environment_.rosettaAvailable;
}

CloudImageFormModel::~CloudImageFormModel() = default;

// Equal values return early, so observers hear about real changes only. The value is stored before
// the notification, so an observer that reads the model sees the new state.
template <class T>
void CloudImageFormModel::assign(T& stored, T value, Field field)
{
    if (stored == value) return;
    stored = std::move(value);
    observers_.notify(field);
}

void CloudImageFormModel::setImage(std::string value) { assign(image_, std::move(value), Field::image); }
void CloudImageFormModel::setCustomSource(std::string value) { assign(customSource_, std::move(value), Field::customSource); }
void CloudImageFormModel::setUsername(std::string value) { assign(username_, std::move(value), Field::username); }
void CloudImageFormModel::setDiscoveredKeys(std::vector<SSHKey> value)
{
    assign(discoveredKeys_, std::move(value), Field::discoveredKeys);
}
void CloudImageFormModel::setSelectedKeys(std::set<std::string> value)
{
    assign(selectedKeys_, std::move(value), Field::selectedKeys);
}
// Works on a copy and hands it to setSelectedKeys, so adding a line that is already selected, or
// removing one that isn't, notifies nobody.
void CloudImageFormModel::setKeySelected(const std::string& line, bool selected)
{
    auto keys = selectedKeys_;
    if (selected)
        keys.insert(line);
    else
        keys.erase(line);
    setSelectedKeys(std::move(keys));
}
void CloudImageFormModel::setExtraKeys(std::string value) { assign(extraKeys_, std::move(value), Field::extraKeys); }
void CloudImageFormModel::setRuntime(std::optional<ContainerRuntime> value) { assign(runtime_, value, Field::runtime); }
void CloudImageFormModel::setMountHome(bool value) { assign(mountHome_, value, Field::mountHome); }
void CloudImageFormModel::setProjectDirectory(std::string value)
{
    assign(projectDirectory_, std::move(value), Field::projectDirectory);
}
void CloudImageFormModel::setRosetta(bool value) { assign(rosetta_, value, Field::rosetta); }
void CloudImageFormModel::setAutoForwardPorts(bool value) { assign(autoForwardPorts_, value, Field::autoForwardPorts); }
void CloudImageFormModel::setInstallAgent(bool value) { assign(installAgent_, value, Field::installAgent); }
void CloudImageFormModel::setNetwork(std::string value) { assign(network_, std::move(value), Field::network); }
void CloudImageFormModel::setUserData(std::string value) { assign(userData_, std::move(value), Field::userData); }

// The raw text is stored first on purpose. If the normalized name equals the one already stored,
// setting it alone would be no change, and a view still showing the typed text wouldn't be told to
// refresh. The text is copied into the first call because it is needed again.
void CloudImageFormModel::editUsername(std::string text)
{
    setUsername(text);
    if (auto normalized = normalizedUsername(text)) setUsername(std::move(*normalized));
}

// A chosen image wins over the custom source, which counts only while image_ is empty.
std::string CloudImageFormModel::imageReference() const
{
    return image_.empty() ? trimWhitespaceAndNewlines(customSource_) : image_;
}

std::vector<std::string> CloudImageFormModel::extraKeyLines() const
{
    std::vector<std::string> lines;
    for (const auto& piece : splitLines(extraKeys_)) {
        std::string line = trimSpaces(piece);
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

// Discovered keys come first, in discovery order, followed by the typed ones. A selected line that
// matches no discovered key is ignored, and typed lines that don't parse are skipped;
// validationMessage is what reports those.
std::vector<std::string> CloudImageFormModel::authorizedKeys() const
{
    std::vector<std::string> keys;
    for (const auto& key : discoveredKeys_)
        if (selectedKeys_.count(key.line)) keys.push_back(key.line);
    for (auto& line : extraKeyLines())
        if (isValidKeyLine(line)) keys.push_back(std::move(line));
    return keys;
}

// False while a search is running, and also when keys were found but none is selected. It turns
// true when nothing was discovered and no typed line is valid.
bool CloudImageFormModel::hasNoKeys() const
{
    if (discoveringKeys_ || !discoveredKeys_.empty()) return false;
    return authorizedKeys().empty();
}

// User data is optional, so blank text is no error. Other text must have a content type that
// CloudInitConfig recognizes.
std::optional<std::string> CloudImageFormModel::userDataError() const
{
    const std::string text = trimWhitespaceAndNewlines(userData_);
    if (text.empty() || CloudInitConfig::userDataContentType(text)) return std::nullopt;
    return std::string(kUserDataKindError);
}

// Reports the first problem found, in the order image, typed keys, user data; nullopt means none.
// A bad key line is quoted by its first 24 characters to keep the message short.
std::optional<std::string> CloudImageFormModel::validationMessage() const
{
    if (imageReference().empty()) return std::string("Choose an image.");
    for (const auto& line : extraKeyLines())
        if (!isValidKeyLine(line))
            return "\"" + prefixCharacters(line, 24) + "\u2026\" isn't an OpenSSH public key.";
    if (auto error = userDataError()) return "User data: " + *error;
    return std::nullopt;
}

CloudImageVMRequest CloudImageFormModel::makeRequest(std::string name, std::int64_t cpuCount, std::uint64_t memoryMB,
                                                     std::uint64_t diskSizeGB, std::optional<UUID> locationID,
                                                     std::optional<std::string> iconName,
                                                     std::optional<bool> nestedVirtualization) const
{
    CloudImageVMRequest request;
    request.image = imageReference();
    request.name = std::move(name);
    request.cpuCount = cpuCount;
    request.memoryMB = memoryMB;
    request.diskSizeGB = diskSizeGB;
    if (locationID) request.locationID = locationID->string();
    request.username = username_.empty() ? environment_.loginName : username_;
    // The guest's account takes the person's uid, so shared files keep their
    // owner; root's uid 0 is the guest's own root, and an account made with
    // it clashes with root: the guest picks one instead.
    if (environment_.uid > 0) request.uid = environment_.uid;
    request.fullName = environment_.fullName;
    request.sshAuthorizedKeys = authorizedKeys();
    // Trimming only decides whether there is anything to send; the text itself goes out as typed.
    if (!trimWhitespaceAndNewlines(userData_).empty()) request.userData = userData_;
    request.installGuestAgent = installAgent_;
    request.containerRuntime = runtime_;
    request.mountHome = mountHome_;
    if (auto folder = trimSpaces(projectDirectory_); !folder.empty()) request.projectDirectory = std::move(folder);
    request.rosetta = rosetta_;
    request.autoForwardPorts = autoForwardPorts_;
    // "dev" is not passed on: the request's network field then keeps its initial value.
    if (network_ != "dev") request.network = network_;
    request.iconName = std::move(iconName);
    request.nestedVirtualization = nestedVirtualization;
    return request;
}

// Having no runtime is written as a word too, so it replaces a runtime remembered earlier. The
// constructor reads both settings back for the next form.
void CloudImageFormModel::rememberChoices() const
{
    defaults_->setString(kLastRuntimeKey, runtime_ ? std::string(enumName(*runtime_)) : std::string("none"));
    defaults_->setBool(kLastMountHomeKey, mountHome_);
}

// Does nothing while a search runs or once keys are known. A search that found nothing leaves the
// list empty, so calling this again searches again.
void CloudImageFormModel::discoverKeys()
{
    if (!discoveredKeys_.empty() || discoveringKeys_) return;
    assign(discoveringKeys_, true, Field::discoveringKeys);
    dispatch::spawn(dispatch::Queue::main(),
                    discoverOnPool(lifetime_, this, environment_.discoverKeys, environment_.home,
                                   [this](std::vector<SSHKey> keys) { finishDiscovery(std::move(keys)); }));
}

void CloudImageFormModel::finishDiscovery(std::vector<SSHKey> keys)
{
    // The selection is built before the keys are moved away, and every key found starts out
    // selected.
    std::set<std::string> selected;
    for (const auto& key : keys) selected.insert(key.line);
    setDiscoveredKeys(std::move(keys));
    setSelectedKeys(std::move(selected));
    // Cleared last, so hasNoKeys stays false until the keys and the selection are in place.
    assign(discoveringKeys_, false, Field::discoveringKeys);
}

void CloudImageFormModel::createKey()
{
    if (creatingKey_) return;
    assign(creatingKey_, true, Field::creatingKey);
    // Drops the message of an earlier failed attempt, so it isn't shown while the new one runs.
    assign(keyCreationError_, std::optional<std::string>(), Field::keyCreationError);
    dispatch::spawn(dispatch::Queue::main(),
                    createOnPool(lifetime_, environment_.createKey, environment_.home, [this](Created created) {
                        finishKeyCreation(std::move(created.key), std::move(created.failure));
                    }));
}

void CloudImageFormModel::finishKeyCreation(std::optional<SSHKey> key, std::optional<std::string> failure)
{
    if (key) {
        auto keys = discoveredKeys_;
        keys.push_back(*key);
        setDiscoveredKeys(std::move(keys));
        // The key must be both in the list and selected, since authorizedKeys takes discovered
        // keys only when their line is selected.
        setKeySelected(key->line, true);
    } else {
        assign(keyCreationError_, std::move(failure), Field::keyCreationError);
    }
    assign(creatingKey_, false, Field::creatingKey);
}

// Returns a replacement only when the text has to change. Empty text is left alone so the field
// can be cleared, and so is text whose sanitized form is "dev".
std::optional<std::string> normalizedUsername(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    std::string candidate = CloudInitConfig::sanitizedUsername(text);
    if (candidate == text || candidate == "dev") return std::nullopt;
    return candidate;
}

// Three fields are shown as the comment and the type: "ssh-rsa AAAA me@host" gives "me@host
// (ssh-rsa)". With two, the last ten characters of the key stand in: "ssh-rsa AAAAB3NzaC1yc2E"
// gives "…3NzaC1yc2E (ssh-rsa)". A line with fewer than two fields is returned unchanged.
std::string keyLabel(std::string_view line)
{
    const auto fields = splitKeyFields(line);
    if (fields.size() < 2) return std::string(line);
    if (fields.size() == 3) return fields[2] + " (" + fields[0] + ")";
    return "\u2026" + suffixCharacters(fields[1], 10) + " (" + fields[0] + ")";
}

}  // namespace corvane::app

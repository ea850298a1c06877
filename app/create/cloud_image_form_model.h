// The cloud-image form of the new-VM sheet: the image, the guest account and
// its SSH keys, the development options and the user's own user data; the
// form's first problem worded for the user, and the request it makes. One
// model per sheet, main queue only; every field notifies only when an
// assignment changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/observer_list.h"
#include "base/uuid.h"
#include "models/config/cloud_init_config.h"
#include "models/config/ssh_key_discovery.h"
#include "protocol/payloads/cloud_image_payloads.h"

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

inline constexpr std::string_view kLastRuntimeKey = "cloudImage.lastRuntime";
inline constexpr std::string_view kLastMountHomeKey = "cloudImage.lastMountHome";
inline constexpr std::string_view kDefaultCloudImage = "ubuntu-26.04";
inline constexpr std::string_view kRosettaRuntimeFile = "/Library/Apple/usr/libexec/oah/libRosettaRuntime";
inline constexpr std::string_view kUserDataKindError =
    "Must start with #cloud-config, a #! script line, or ## template: jinja.";

// What the form reads of the Mac and its user, and how it finds and makes
// keys (both block: they run on the pool).
struct CloudImageFormEnvironment {
    platform::UserDefaults* defaults = nullptr;  // the standard domain when none
    std::string loginName;
    std::string fullName;
    std::int64_t uid = 0;
    std::filesystem::path home;
    bool rosettaAvailable = false;
    std::function<std::vector<SSHKey>(const std::filesystem::path& home)> discoverKeys;
    std::function<SSHKey(const std::filesystem::path& home)> createKey;

    // This process's user, the Rosetta runtime file, discovery with agents
    // and the default key's creation.
    static CloudImageFormEnvironment current(platform::UserDefaults* defaults = nullptr);
};

// A line of an OpenSSH key type and a strict base64 body.
bool isValidKeyLine(std::string_view line);

class CloudImageFormModel {
public:
    enum class Field {
        image, customSource, username, discoveredKeys, selectedKeys, discoveringKeys, extraKeys, runtime,
        mountHome, projectDirectory, rosetta, autoForwardPorts, installAgent, network, userData, creatingKey,
        keyCreationError,
    };

    explicit CloudImageFormModel(CloudImageFormEnvironment environment);
    ~CloudImageFormModel();
    CloudImageFormModel(const CloudImageFormModel&) = delete;
    CloudImageFormModel& operator=(const CloudImageFormModel&) = delete;

    ObserverList<Field>& observers() { return observers_; }
    const CloudImageFormEnvironment& environment() const { return environment_; }

    const std::string& image() const { return image_; }
    void setImage(std::string value);
    const std::string& customSource() const { return customSource_; }
    void setCustomSource(std::string value);
    const std::string& username() const { return username_; }
    void setUsername(std::string value);
    // The account field's edit: stored, then normalised unless the text
    // would become "dev".
    void editUsername(std::string text);
    const std::vector<SSHKey>& discoveredKeys() const { return discoveredKeys_; }
    void setDiscoveredKeys(std::vector<SSHKey> value);
    const std::set<std::string>& selectedKeys() const { return selectedKeys_; }
    void setSelectedKeys(std::set<std::string> value);
    void setKeySelected(const std::string& line, bool selected);
    bool discoveringKeys() const { return discoveringKeys_; }
    const std::string& extraKeys() const { return extraKeys_; }
    void setExtraKeys(std::string value);
    const std::optional<ContainerRuntime>& runtime() const { return runtime_; }
    void setRuntime(std::optional<ContainerRuntime> value);
    bool mountHome() const { return mountHome_; }
    void setMountHome(bool value);
    const std::string& projectDirectory() const { return projectDirectory_; }
    void setProjectDirectory(std::string value);
    bool rosetta() const { return rosetta_; }
    void setRosetta(bool value);
    bool autoForwardPorts() const { return autoForwardPorts_; }
    void setAutoForwardPorts(bool value);
    bool installAgent() const { return installAgent_; }
    void setInstallAgent(bool value);
    const std::string& network() const { return network_; }
    void setNetwork(std::string value);
    const std::string& userData() const { return userData_; }
    void setUserData(std::string value);
    bool creatingKey() const { return creatingKey_; }
    const std::optional<std::string>& keyCreationError() const { return keyCreationError_; }

    // `image`, else the trimmed custom source.
    std::string imageReference() const;
    // The non-empty lines of the typed keys, trimmed of spaces.
    std::vector<std::string> extraKeyLines() const;
    // The selected found keys in their order, then the valid typed ones.
    std::vector<std::string> authorizedKeys() const;
    // Discovery has ended, found nothing, and no typed line is a key.
    bool hasNoKeys() const;
    std::optional<std::string> userDataError() const;
    // The form's first problem; none when it can be submitted.
    std::optional<std::string> validationMessage() const;

    CloudImageVMRequest makeRequest(std::string name, std::int64_t cpuCount, std::uint64_t memoryMB,
                                    std::uint64_t diskSizeGB, std::optional<UUID> locationID,
                                    std::optional<std::string> iconName,
                                    std::optional<bool> nestedVirtualization) const;
    // The runtime and the home-folder share, for the next form.
    void rememberChoices() const;

    // Looks for the user's keys on the pool unless keys are known or a search
    // runs; every key found starts selected.
    void discoverKeys();
    // Makes the user's default key on the pool unless one is being made; the
    // new key is added and selected, a failure kept in keyCreationError.
    void createKey();

private:
    template <class T>
    void assign(T& stored, T value, Field field);
    void finishDiscovery(std::vector<SSHKey> keys);
    void finishKeyCreation(std::optional<SSHKey> key, std::optional<std::string> failure);

    CloudImageFormEnvironment environment_;
    platform::UserDefaults* defaults_;
    ObserverList<Field> observers_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    std::string image_{kDefaultCloudImage};
    std::string customSource_;
    std::string username_;
    std::vector<SSHKey> discoveredKeys_;
    std::set<std::string> selectedKeys_;
    bool discoveringKeys_ = false;
    std::string extraKeys_;
    std::optional<ContainerRuntime> runtime_;
    bool mountHome_ = false;
    std::string projectDirectory_;
    bool rosetta_ = false;
    bool autoForwardPorts_ = true;
    bool installAgent_ = true;
    std::string network_ = "dev";
    std::string userData_;
    bool creatingKey_ = false;
    std::optional<std::string> keyCreationError_;
};

// The account field's rule: the sanitised name of a non-empty text unless
// that is the text already or "dev" (then none: the text stays as typed).
std::optional<std::string> normalizedUsername(std::string_view text);
// A key's label: its comment and "(type)", or "…" and the body's last 10
// characters and "(type)"; a line without two fields as it is.
std::string keyLabel(std::string_view line);

}  // namespace corvane::app

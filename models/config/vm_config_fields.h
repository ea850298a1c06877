// The configuration's field table, shared by the source that builds it
// (vm_config_table.cpp), the one that decodes it (vm_config.cpp) and the one
// that encodes and compares it (vm_config_encoding.cpp): the table's
// templates are the heaviest part of the configuration to compile, so each
// instantiates only what it uses. Private to models/config.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/field_table.h"
#include "models/config/vm_config.h"

namespace corvane::vm_config_fields {

// The lenient readers the table names (vm_config.cpp).
Date readCreationTime(const ObjectReader& object, std::string_view key);
NICConfig::Mode readPrimaryNetworkMode(const ObjectReader& object, std::string_view key);
// The output flag has an earlier name, read also when the current key holds
// null.
bool readAudioOutput(const ObjectReader& object, std::string_view key);
std::string readNotes(const ObjectReader& object, std::string_view key);

// Fields are read in this order, so the first offending key is the first one
// here. A few are only read here and settled in fromJSON: the graphics flag
// and the bridge flag are derived, the network mode of an older file follows
// its bridge flag, and a false independent-audio flag marks a file written
// when one switch served both audio directions.
#define CORVANE_VM_CONFIG_FIELDS \
    field("id", &VMConfig::id), \
    field("name", &VMConfig::name), \
    field("os", &VMConfig::os), \
    field("cpuCount", &VMConfig::cpuCount), \
    field("memoryMB", &VMConfig::memoryMB), \
    field("diskSizeGB", &VMConfig::diskSizeGB), \
    field("macAddress", &VMConfig::macAddress), \
    field("installerPath", &VMConfig::installerPath), \
    field("additionalDisks", &VMConfig::additionalDisks).orDefault({}), \
    field("storageImages", &VMConfig::storageImages).orDefault({}), \
    field("additionalNICs", &VMConfig::additionalNICs).orDefault({}), \
    field("nestedVirtualization", &VMConfig::nestedVirtualization).orDefault(false), \
    field("secureBoot", &VMConfig::secureBoot).orDefault(false), \
    field("bootDiskBus", &VMConfig::bootDiskBus).orDefault("virtio"), \
    field("diskFormat", &VMConfig::diskFormat).orDefault(DiskFormat::raw), \
    field("bootDiskLayers", &VMConfig::bootDiskLayers), \
    field("bootDiskCachingPolicy", &VMConfig::bootDiskCachingPolicy) \
        .orDefault(DiskCachingPolicy::automatic), \
    field("bootDiskSynchronizationPolicy", &VMConfig::bootDiskSynchronizationPolicy) \
        .orDefault(DiskSynchronizationPolicy::full), \
    field("displayWidth", &VMConfig::displayWidth).orDefault(1920), \
    field("displayHeight", &VMConfig::displayHeight).orDefault(1200), \
    field("displayPPI", &VMConfig::displayPPI).orDefault(80), \
    field("gpuAcceleration", &VMConfig::gpuAcceleration).orDefault(false), \
    field("bridgedNetworking", &VMConfig::bridgedNetworking).orDefault(false), \
    field("primaryNetworkMode", &VMConfig::primaryNetworkMode).readWith(readPrimaryNetworkMode), \
    field("bridgedInterface", &VMConfig::bridgedInterface), \
    field("primaryNetworkID", &VMConfig::primaryNetworkID), \
    field("memoryBallooning", &VMConfig::memoryBallooning).orDefault(false), \
    field("entropyDevice", &VMConfig::entropyDevice).orDefault(true), \
    field("audioOutputDevice", &VMConfig::audioOutputDevice) \
        .alsoReadAs("audioDevice") \
        .readWith(readAudioOutput), \
    field("audioInputDevice", &VMConfig::audioInputDevice).orDefault(true), \
    field("independentAudioDevices", &VMConfig::independentAudioDevices).orDefault(false), \
    field("trackpadDevice", &VMConfig::trackpadDevice).orDefault(false), \
    field("macKeyboard", &VMConfig::macKeyboard).orDefault(false), \
    field("macProvisioning", &VMConfig::macProvisioning), \
    field("cloudInit", &VMConfig::cloudInit), \
    field("cloudImage", &VMConfig::cloudImage), \
    field("sharedFolders", &VMConfig::sharedFolders).orDefault({}), \
    field("rosettaShare", &VMConfig::rosettaShare).orDefault(false), \
    field("serialConsole", &VMConfig::serialConsole).orDefault(false), \
    field("virtioSocket", &VMConfig::virtioSocket).orDefault(true), \
    field("dynamicResolution", &VMConfig::dynamicResolution).orDefault(false), \
    field("additionalDisplays", &VMConfig::additionalDisplays).orDefault({}), \
    field("headlessMode", &VMConfig::headlessMode).orDefault(false), \
    field("usbPassthroughDevices", &VMConfig::usbPassthroughDevices).orDefault({}), \
    field("guestTools", &VMConfig::guestTools).orDefault({}), \
    field("trustPolicy", &VMConfig::trustPolicy).orDefault({}), \
    field("windowPolicy", &VMConfig::windowPolicy).orDefault({}), \
    field("remoteAccess", &VMConfig::remoteAccess).orDefault({}), \
    field("portForwards", &VMConfig::portForwards).orDefault({}), \
    field("autoForwardPorts", &VMConfig::autoForwardPorts).orDefault(false), \
    field("isTemplate", &VMConfig::isTemplate).orDefault(false), \
    field("autoStart", &VMConfig::autoStart).orDefault(false), \
    field("iconName", &VMConfig::iconName), \
    field("notes", &VMConfig::notes).readWith(readNotes), \
    field("createdAt", &VMConfig::createdAt).readWith(readCreationTime), \
    field("hasBootedOnce", &VMConfig::hasBootedOnce).orDefault(true)

using fields::field;
using Table = decltype(std::make_tuple(CORVANE_VM_CONFIG_FIELDS));

// The one table, built in vm_config_table.cpp: building it is a good part of
// the configuration's compile time, which the sources that decode, encode
// and compare it then don't pay.
const Table& fieldsOf(std::type_identity<VMConfig>);

// The entry `f` when it holds `member`, else none; by overloading, so that
// only the entries of the member's type are compared.
template <class Member>
const fields::Field<VMConfig, Member>* entryIfMember(const fields::Field<VMConfig, Member>& f,
                                                     Member VMConfig::*member) {
    return f.member == member ? &f : nullptr;
}
template <class Member, class Other>
const fields::Field<VMConfig, Member>* entryIfMember(const Other&, Member VMConfig::*) {
    return nullptr;
}

// The table's entry for `member`: the migrations reach their keys through
// it, so that every key is spelled once, in the table.
template <class Member>
const fields::Field<VMConfig, Member>& fieldOf(Member VMConfig::*member) {
    const auto* found = std::apply(
        [member](const auto&... entries) {
            const fields::Field<VMConfig, Member>* entry = nullptr;
            ((entry = entry != nullptr ? entry : entryIfMember<Member>(entries, member)), ...);
            return entry;
        },
        fieldsOf(std::type_identity<VMConfig>{}));
    if (found == nullptr)
        throw std::logic_error("A field of the configuration is missing from its table; add it.");
    return *found;
}

}  // namespace corvane::vm_config_fields

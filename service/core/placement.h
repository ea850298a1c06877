// Where a new VM bundle goes and under which folder name, and the work
// folder it is built in. A bundle is built under "<bundle name>.tmp" and
// enters the library by one rename that never replaces anything, so a
// reader never sees half a bundle and two creations of one name at once
// end in two bundles.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/core/bundle_permissions.h"

namespace corvane::service {

// The folder of the storage location with that id; the default location's
// folder for no id, a text that is no UUID, or an id no location has.
std::filesystem::path resolveStorageLocation(const std::optional<std::string>& locationID);

// The folder of the storage location a copy of the VM in `sourceBundle`
// goes to: the registered location `locationID` names, else the one that
// holds the source, else the default one.
std::filesystem::path copyLocationFolder(const std::optional<std::string>& locationID,
                                         const std::filesystem::path& sourceBundle);

// `parent`/`bundleName` when nothing is there; else the first free
// "<stem>-<n>.corvane" for n = 2, 3, ... (the stem is the name without its
// last extension). Only existence is tested; nothing is reserved.
std::filesystem::path uniqueBundleURL(const std::filesystem::path& parent, const std::string& bundleName);
// The same, also passing over the names for whose bundle path `alsoTaken`
// holds (a name whose work files are still there).
std::filesystem::path uniqueBundleURL(const std::filesystem::path& parent, const std::string& bundleName,
                                      const std::function<bool(const std::filesystem::path& bundle)>& alsoTaken);

// A bundle under construction.
struct WorkFolder {
    std::filesystem::path folder;  // "<parent>/<name>.corvane.tmp", created empty
    std::filesystem::path parent;
    std::string bundleName;  // the name asked for ("Dev-Box.corvane")
};

// Creates the parent (with its parents) and a work folder for the first
// bundle name that is free together with its work folder name. Creating the
// work folder is the claim: a name whose work folder another creation made
// first is passed over. Throws the file system's error.
WorkFolder claimWorkFolder(const std::filesystem::path& parent, const std::string& bundleName);

// Renames the work folder to the first free bundle name (uniqueBundleURL),
// never over an existing entry: a name taken meanwhile makes it try the
// next. Answers the bundle. Throws the file system's error.
std::filesystem::path enterLibrary(const WorkFolder& work);

// Removes a work folder with everything in it; failures are ignored.
void discardWorkFolder(const WorkFolder& work);

// Marks a bundle as excluded from backups. This host has no backup
// attribute, so nothing is recorded; callers ignore its failure anyway.
void excludeFromBackup(const std::filesystem::path& bundle);

// A whole new bundle in one transaction: claims a work folder in `parent`,
// lets `fill` put the bundle's files into it, enters the library by one
// rename, then excludes the bundle from backups (a failure is ignored) and
// closes it to mode 0700. When a step before the rename fails the work
// folder goes and the error is passed on. Answers the bundle.
std::filesystem::path buildBundle(const std::filesystem::path& parent, const std::string& bundleName,
                                  const std::function<void(const std::filesystem::path& workFolder)>& fill);

}  // namespace corvane::service

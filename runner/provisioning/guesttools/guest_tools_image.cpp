/*
 * Finds the agent application and the optional Linux folder around the runner's bundle and turns
 * them into one cached disc image, built again when a digest of the inputs no longer matches the
 * one stored beside it. prepareImageIfNeeded() leads: it locates the inputs, takes their digest,
 * answers from the cache if it can, and otherwise takes a file lock, checks once more and builds.
 * The digest has a memo of its own, keyed by the files' identities, so an unchanged start reads no
 * contents. Image, digest and lock file sit in a folder shared between processes, so the order of
 * writes matters: image first, digest second, both under the lock.
 */
#include "runner/provisioning/guesttools/guest_tools_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "base/uuid.h"
#include "models/disks/disk_image_service.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"
#include "platform/security/digests.h"
#include "runner/provisioning/guesttools/fixed_size_image.h"

namespace corvane::provisioning {

namespace fs = std::filesystem;

namespace {

// Both names are looked up around the bundle and, through filename(), also become the folder names
// on the disc, so a rename here changes what the guest sees.
const std::string kAgentAppName = "CorvaneAgent.app";
const std::string kLinuxFolderName = "CorvaneGuestLinux";
// A new recipe makes every disc of an earlier one again: one staged from
// linked folders lacks their files and yet has the digest of their contents.
const std::string kRecipeTag = "corvane-guest-tools-hybrid-iso-v10-fixed-" + std::to_string(kGuestToolsImageSize);

// An error of the POSIX domain with the system's text for `code`.
platform::Error posixError(int code, const std::string& what) {
    // Zero would give the text for success, so a missing code is reported as a plain I/O error.
    if (code <= 0) code = EIO;
    return platform::Error::posix(code, what + ": " + std::strerror(code) + ".");
}

// Makes one literal shell word. A quote inside closes the string, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Changes A to Z alone, whatever the locale, and leaves the bytes of multi-byte characters as they
// are: CorvaneGuestLinux becomes corvaneguestlinux.
std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Reports no file system error, so a destructor can call it, and a path that is already gone is
// fine. remove_all deletes a symbolic link without following it, so the staged link to
// /Applications goes and the folder it names stays.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The folder a link at `folder` leads to; `folder` itself when it is no link
// (or the link leads nowhere, which the copy then reports).
fs::path linkedFolder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_symlink(folder, error)) return folder;
    fs::path target = fs::canonical(folder, error);
    return error ? folder : target;
}

}  // namespace

GuestToolsImageError::GuestToolsImageError(GuestToolsImageErrorCode code, std::string description)
    : platform::Error(std::string(kGuestToolsImageErrorDomain), static_cast<long>(code), std::move(description)) {}

GuestToolsImageError GuestToolsImageError::hdiutilFailed(const std::string& message) {
    return GuestToolsImageError(GuestToolsImageErrorCode::hdiutilFailed, "Failed to create Corvane Agent image: " + message);
}

GuestToolsImageError GuestToolsImageError::agentAppNotFound() {
    return GuestToolsImageError(GuestToolsImageErrorCode::agentAppNotFound,
                                "CorvaneAgent.app was not found in the app bundle or development checkout.");
}

// Built on the first call, once even when threads race for it; the bundle's location is read then
// and kept for the life of the process.
GuestToolsImageManager& GuestToolsImageManager::shared() {
    static GuestToolsImageManager manager(platform::Bundle::main().location());
    return manager;
}

GuestToolsImageManager::GuestToolsImageManager(fs::path runnerBundle)
    : GuestToolsImageManager(std::move(runnerBundle), LockPolicy{}) {}

GuestToolsImageManager::GuestToolsImageManager(fs::path runnerBundle, LockPolicy lock)
    : runnerBundle_(std::move(runnerBundle)), lock_(lock) {}

fs::path GuestToolsImageManager::cacheDirectory() const {
    return platform::corvaneSupportDirectory() / "_GuestImage";
}

std::optional<fs::path> GuestToolsImageManager::imageURL() const {
    const fs::path image = cacheDirectory() / (imageName + ".iso");
    std::error_code error;
    if (fs::exists(image, error)) return image;
    return std::nullopt;
}

// Lists places in order of preference without checking that the named item is there; the locate
// methods do that. Two places inside the bundle come first, then three for each of five folders
// above it, at most 2 + 5 * 3 = 17. For a runner in App.app/Contents/Helpers, the second step up
// is App.app/Contents, whose SharedSupport folder is then among the places.
std::vector<fs::path> GuestToolsImageManager::candidates(const std::string& name) const {
    std::vector<fs::path> out;
    std::error_code error;
    const fs::path contents = runnerBundle_ / "Contents";
    if (fs::is_directory(contents / "SharedSupport", error)) out.push_back(contents / "SharedSupport" / name);
    if (fs::is_directory(contents / "Resources", error)) out.push_back(contents / "Resources" / name);
    fs::path folder = runnerBundle_.lexically_normal();
    // A path written with a trailing slash has an empty last part. Without this step the first
    // climb would only drop the slash and spend one of the five levels on the bundle itself.
    if (folder.has_filename() == false) folder = folder.parent_path();
    for (int level = 0; level < 5; ++level) {
        const fs::path parent = folder.parent_path();
        // The root is its own parent, so a bundle near the root yields fewer places instead of
        // repeated ones.
        if (parent == folder) break;
        folder = parent;
        out.push_back(folder / "Contents" / "SharedSupport" / name);
        out.push_back(folder / "SharedSupport" / name);
        out.push_back(folder / name);
    }
    return out;
}

// Tests for the executable, not just the folder, so an incomplete application is passed over and
// the search goes on. exists() follows links, so a linked application folder counts.
fs::path GuestToolsImageManager::locateAgentApp() const {
    std::error_code error;
    for (const auto& candidate : candidates(kAgentAppName))
        if (fs::exists(candidate / "Contents" / "MacOS" / "CorvaneAgent", error)) return candidate;
    throw GuestToolsImageError::agentAppNotFound();
}

// Linux files are optional: with none found the disc is built with the macOS entries alone.
// install.sh is the sole file tested for; setup-runtime.sh may be missing, and the disc's script
// then reports that when asked for it.
std::optional<fs::path> GuestToolsImageManager::locateLinuxGuestFiles() const {
    std::error_code error;
    for (const auto& candidate : candidates(kLinuxFolderName))
        if (fs::exists(candidate / "install.sh", error)) return candidate;
    return std::nullopt;
}

// The text feeds the digest and the memo's key as well as the disc, so an edit here makes existing
// images out of date by itself. The script replaces itself with the installer through exec, so the
// caller gets the installer's own exit status.
std::string GuestToolsImageManager::installLinuxScript(const std::string& linuxFolderName) {
    const std::string exact = shellQuoted(linuxFolderName), lower = shellQuoted(asciiLower(linuxFolderName));
    return "#!/bin/sh\n"
           "# Installs Corvane's Linux guest tools from this volume.\n"
           "# Usage:\n"
           "#   sudo sh /path/to/volume/install-linux.sh [--user NAME]\n"
           "#     installs the Linux guest agent from the volume.\n"
           "#   sudo sh /path/to/volume/install-linux.sh runtime <containerd|docker|podman|k3s> --user NAME\n"
           "#     installs a container runtime for a user.\n"
           "# Linux shows this volume's names in one of two ways depending on how it was\n"
           "# mounted (as written, or in lower case); the installer is found under either.\n"
           "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P) || exit 1\n"
           "script=install.sh\n"
           "if [ \"${1-}\" = runtime ]; then\n"
           "    shift\n"
           "    script=setup-runtime.sh\n"
           "fi\n"
           "for folder in " + exact + " " + lower + "; do\n"
           "    if [ -f \"$here/$folder/$script\" ]; then\n"
           "        exec sh \"$here/$folder/$script\" \"$@\"\n"
           "    fi\n"
           "done\n"
           "echo \"$script wasn't found on this Corvane guest-tools volume.\" >&2\n"
           "exit 1\n";
}

// The paths in files start with the text of folder, which digestOf() relies on to cut them down to
// relative names.
struct GuestToolsImageManager::ListedFolder {
    fs::path folder;
    std::vector<std::string> files;  // full paths, sorted
};

// The input folders in the digest's order, each with the files below it
// (folders dropped); a folder that can't be listed is left out, name and all.
std::vector<GuestToolsImageManager::ListedFolder> GuestToolsImageManager::listInputs(const std::vector<fs::path>& inputs) {
    // Ordered by last name, so the caller's order doesn't reach the digest: the application and
    // the Linux folder give the same result whichever is passed first.
    std::vector<fs::path> folders = inputs;
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    std::vector<ListedFolder> listed;
    for (const auto& folder : folders) {
        ListedFolder entry{folder, {}};
        std::error_code error;
        fs::recursive_directory_iterator it(folder, error), end;
        if (error) continue;
        bool complete = true;
        for (; it != end; it.increment(error)) {
            if (error) {
                complete = false;
                break;
            }
            std::error_code typeError;
            // Looks at a link itself, not at what it names, so a link to a folder is listed as an
            // entry. Real folders are skipped, which is why an empty one leaves no trace in the
            // digest.
            const auto status = it->symlink_status(typeError);
            if (!typeError && fs::is_directory(status)) continue;  // unreadable type: a file
            entry.files.push_back(it->path().string());
        }
        if (!complete) continue;
        // Directory iteration has no promised order; unsorted, the same files could give another
        // digest on another run.
        std::sort(entry.files.begin(), entry.files.end());
        listed.push_back(std::move(entry));
    }
    return listed;
}

// Feeds the recipe, the labels and the script, then the folder and file names with the contents.
// The order is part of the result: moving a step changes the digest and so makes every cached
// image out of date.
std::string GuestToolsImageManager::digestOf(const std::vector<ListedFolder>& folders,
                                             const std::optional<std::string>& linuxFolderName) const {
    std::optional<security::Digest> digest;
    try {
        digest.emplace(security::DigestAlgorithm::sha256);
    } catch (const std::bad_alloc&) {
        throw platform::Error::posix(ENOMEM, "The guest tools digest couldn't be started.");
    }
    auto feed = [&](std::string_view bytes) { digest->update(bytes); };
    feed(kRecipeTag);
    feed(std::string(kGuestToolsVolumeLabel) + "|" + volumeName);
    if (linuxFolderName) feed(installLinuxScript(*linuxFolderName));
    for (const auto& [folder, files] : folders) {
        feed(folder.filename().string());
        // Names are fed relative to their input folder, so moving the bundle doesn't change the
        // digest. With the folder /x/CorvaneAgent.app, the file
        // /x/CorvaneAgent.app/Contents/Info.plist is fed as /Contents/Info.plist.
        const std::size_t prefix = folder.string().size();
        for (const auto& file : files) {
            feed(std::string_view(file).substr(prefix));
            if (onFileDigested) onFileDigested(file);
            // Streamed through one buffer: a buffer of the files' size was
            // fresh pages each time.
            security::updateWithFile(*digest, file);
        }
    }
    return security::lowerHex(digest->finish());
}

std::string GuestToolsImageManager::computeDigest(const std::vector<fs::path>& inputs,
                                                  const std::optional<std::string>& linuxFolderName) const {
    return digestOf(listInputs(inputs), linuxFolderName);
}

// The file holds one digest with one key. The key has full paths in it, so two bundles used in
// turn under one home folder replace each other's entry.
fs::path GuestToolsImageManager::digestMemoFile() const {
    return platform::homeDirectory() / "Library" / "Caches" / "com.halvorn.corvane" / "GuestToolsInputs";
}

// The agent's files (3.1 MB) were read and digested at every start, in the
// start's path, to learn what a look at their identities tells: a write
// changes a file's change time, which no one can set back, so a file whose
// identity stands as it did holds what it held. The key holds everything
// the digest feeds besides the contents, so it alone fixes the digest.
std::string GuestToolsImageManager::currentDigest(const std::vector<fs::path>& inputs,
                                                  const std::optional<std::string>& linuxFolderName) const {
    // Listed once and used for both the key and the digest, so the two cover the same set of
    // files.
    const auto folders = listInputs(inputs);
    std::string key = std::string(kRecipeTag) + "\n" + std::string(kGuestToolsVolumeLabel) + "|" + volumeName + "\n";
    if (linuxFolderName) key += installLinuxScript(*linuxFolderName);
    key += "\n";
    bool identified = true;
    // Writes a text with its length in front, as in 4:a/b c is not possible to mistake: the text
    // ab becomes 2:ab. Paths may hold spaces and line ends, and the length keeps two different
    // lists from running together into one key.
    auto withLength = [&key](std::string_view text) {
        key += std::to_string(text.size());
        key += ':';
        key += text;
    };
    for (const auto& [folder, files] : folders) {
        withLength(folder.string());
        key += '\n';
        for (const auto& file : files) {
            // The file read, as the digest reads it: through a link.
            struct stat info {};
            // Fails for a link that leads nowhere or a file removed since the listing. No key can
            // be made then, so the memo is neither read nor written.
            if (::stat(file.c_str(), &info) != 0) {
                identified = false;
                break;
            }
            withLength(file);
            key += ' ' + std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) +
                   ' ' + std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) + ' ' +
                   std::to_string(info.st_ctim.tv_sec) + '.' + std::to_string(info.st_ctim.tv_nsec) + '\n';
        }
        if (!identified) break;
    }
    // A file that can't be looked at is read, and its error reported, by the digest.
    if (!identified) return digestOf(folders, linuxFolderName);
    const fs::path memo = digestMemoFile();
    if (const auto kept = platform::tryReadFile(memo, 8 << 20)) {
        const std::size_t lineEnd = kept->find('\n');
        // The memo is the digest, a line end and the key to the end of the file. The line end must
        // stand at offset 64, right after the 64 digits, and the rest must equal the new key byte
        // for byte; a cut or older memo fails this and is made again.
        if (lineEnd == 64 && std::string_view(*kept).substr(lineEnd + 1) == key) return kept->substr(0, lineEnd);
    }
    // The identities were taken before the files are read: a file changed
    // meanwhile has another identity at the next start, and is read again.
    std::string digest = digestOf(folders, linuxFolderName);
    // The digest is complete by now: had reading an input thrown, the earlier memo would still be
    // in place.
    try {
        fs::create_directories(memo.parent_path());
        platform::replaceFileAtomically(memo, digest + "\n" + key, 0600);
    } catch (const std::exception&) {
        // A digest not kept is made again at the next start.
    }
    return digest;
}

// Compares the stored text and doesn't open the image, so it depends on buildImage() storing a
// digest after its image is in place. A missing or unreadable digest counts as out of date, while
// white space around it is ignored.
bool GuestToolsImageManager::isImageCurrent(const std::string& digest) const {
    std::error_code error;
    if (!fs::exists(cacheDirectory() / (imageName + ".iso"), error)) return false;
    auto stored = platform::tryReadFile(cacheDirectory() / ("." + imageName + ".digest"), 4096);
    if (!stored || !isValidUTF8(*stored)) return false;
    return platform::trimmedWhitespace(*stored) == digest;
}

// Returns an open descriptor that holds the lock; the caller must unlock and close it. The kernel
// drops the lock when its holder dies, so a crashed build doesn't block later ones.
int GuestToolsImageManager::acquireBuildLock() const {
    // The lock file stays after a build. Were it deleted, one runner could hold the old file and
    // another lock a new one under the same name, and both would build.
    const fs::path path = cacheDirectory() / ("." + imageName + ".lock");
    // Close-on-exec matters here: a child that inherited the descriptor would share the lock and
    // could keep it held after this process is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw posixError(errno, "The guest tools build lock " + path.string() + " couldn't be opened");
    // By default 1200 tries 100 ms apart, 120 seconds in all. The lock is asked for without
    // blocking so that the wait can end.
    for (int attempt = 0; attempt < lock_.attempts; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        std::this_thread::sleep_for(lock_.interval);
    }
    ::close(fd);
    throw platform::Error::posix(ETIMEDOUT,
                                 "Another Corvane VM Runner has been building the guest tools image for two minutes.");
}

void GuestToolsImageManager::runHdiutil(const std::vector<std::string>& arguments) {
    const auto result = platform::runProcess(platform::toolPath("/usr/bin/hdiutil"), arguments);
    if (result.exitStatus == 0) return;
    std::string message = isValidUTF8(result.standardError)
                              ? result.standardError
                              : "hdiutil exited with " + std::to_string(result.exitStatus);
    message = platform::trimmedWhitespace(message);
    // Asked before the general error is thrown, so callers can tell a lack of system resources
    // from other failures by the exception's type.
    if (auto detail = DiskImageService::explainResourceExhaustion(message)) throw DiskImageResourcesExhausted(*detail);
    throw GuestToolsImageError::hdiutilFailed(message);
}

// To be called with the build lock held. Stages a copy of the inputs, has hdiutil make the image
// under a temporary name, pads it, moves it into place and then stores the digest.
fs::path GuestToolsImageManager::buildImage(const fs::path& agentApp, const std::optional<fs::path>& linuxFiles,
                                            const std::string& digest) const {
    const fs::path cache = cacheDirectory();
    const fs::path staging = cache / ("staging-" + UUID::random().string());
    const fs::path stagedDigest = staging / ("." + imageName + ".digest");
    // In the same folder as the final image, since rename() can't cross file systems. The random
    // part keeps leftovers of an interrupted run from colliding with this one.
    const fs::path output = cache / (imageName + "-" + UUID::random().string() + ".iso");
    const fs::path image = cache / (imageName + ".iso");

    fs::create_directories(staging);
    // Every way out from here removes the staging folder and the output.
    struct Cleanup {
        fs::path staging, output;
        // After a successful build the output has already been renamed, so its removal finds
        // nothing to do.
        ~Cleanup() {
            removeQuietly(staging);
            removeQuietly(output);
        }
    } cleanup{staging, output};

    // Our copy, not the library's, whose descriptors a child started meanwhile would inherit.
    // A folder found through a link (a tree put together with links) is
    // copied as the folder it names: the link itself would go on the disc
    // as a path of this machine, or not at all, and the guest would find
    // nothing to install.
    platform::copyItem(linkedFolder(agentApp), staging / agentApp.filename());
    std::vector<std::string> hideHFS;
    if (linuxFiles) {
        const fs::path stagedLinux = staging / linuxFiles->filename();
        platform::copyItem(linkedFolder(*linuxFiles), stagedLinux);
        const fs::path script = staging / "install-linux.sh";
        {
            const std::string text = installLinuxScript(linuxFiles->filename().string());
            std::FILE* file = std::fopen(script.c_str(), "wbe");
            if (file == nullptr) throw platform::FileError::fromErrno(errno, script, "write");
            const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
            // Closed even when the write came up short, and checked too, because buffered text may
            // reach the disk only at this point.
            const bool closed = std::fclose(file) == 0;
            if (!written || !closed) throw platform::FileError::fromErrno(errno ? errno : EIO, script, "write");
        }
        fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
        // The HFS+ side leaves out the Linux folder and the script, so a macOS guest sees just
        // what it can use.
        hideHFS = {"-hide-hfs", stagedLinux.string(), "-hide-hfs", script.string()};
    }
    platform::writeFileAtomically(stagedDigest, digest);
    fs::create_symlink("/Applications", staging / "Applications");

    std::vector<std::string> arguments = {"makehybrid", "-iso", "-joliet", "-iso-volume-name",
                                          std::string(kGuestToolsVolumeLabel), "-joliet-volume-name",
                                          std::string(kGuestToolsVolumeLabel), "-hfs", "-hfs-volume-name",
                                          volumeName, "-hfs-openfolder", staging.string()};
    arguments.insert(arguments.end(), hideHFS.begin(), hideHFS.end());
    const std::string link = (staging / "Applications").string();
    // The Applications link is for the macOS side; the ISO 9660 and Joliet sides leave it out.
    for (const std::string& item :
         std::vector<std::string>{"-hide-iso", link, "-hide-joliet", link, "-o", output.string(), staging.string()})
        arguments.push_back(item);
    runHdiutil(arguments);

    // Padded before the move, so a reader of the final path never meets an image of the wrong
    // size.
    padImageToFixedSize(output, kGuestToolsImageSize);
    if (::rename(output.c_str(), image.c_str()) != 0)
        throw posixError(errno, "The guest tools image couldn't be moved to " + image.string());
    // Stored last. If the process dies between the move and this write, the new digest isn't on
    // record and the next call with these inputs builds again; the other order could vouch for an
    // image that was never put in place.
    platform::writeFileAtomically(cache / ("." + imageName + ".digest"), digest);
    return image;
}

fs::path GuestToolsImageManager::prepareImageIfNeeded() {
    // Comes first, so a missing application throws before the cache folder is touched.
    const fs::path agentApp = locateAgentApp();
    const auto linuxFiles = locateLinuxGuestFiles();
    std::vector<fs::path> inputs = {agentApp};
    std::optional<std::string> linuxName;
    if (linuxFiles) {
        inputs.push_back(*linuxFiles);
        linuxName = linuxFiles->filename().string();
    }
    const std::string digest = currentDigest(inputs, linuxName);
    const fs::path cache = cacheDirectory();
    fs::create_directories(cache);
    const fs::path image = cache / (imageName + ".iso");
    if (isImageCurrent(digest)) return image;

    // Taken outside the try block: a runner that times out here must not reach the handler below,
    // which would delete the files the lock's holder is working on.
    const int lock = acquireBuildLock();
    auto release = [lock] {
        ::flock(lock, LOCK_UN);
        ::close(lock);
    };
    if (isImageCurrent(digest)) {  // another runner built it meanwhile
        release();
        return image;
    }
    try {
        fs::path built = buildImage(agentApp, linuxFiles, digest);
        release();
        return built;
    } catch (...) {
        // The image deleted may be an earlier one; it is out of date, and imageURL() would go on
        // offering it. Both files go before the lock is released, since afterwards they could be
        // another runner's new ones.
        std::error_code ignored;
        fs::remove(image, ignored);
        fs::remove(cache / ("." + imageName + ".digest"), ignored);
        release();
        throw;
    }
}

}  // namespace corvane::provisioning

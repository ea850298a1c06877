/*
 * Turns a parsed command line into a hybrid image: libisofs builds a tree from the source folder
 * and writes it into memory, hybrid_disc's functions patch what the library can't express, and the
 * finished bytes go to the output file. The order matters, since hiding and blessing act on nodes
 * that exist only once the folder has been added, and patching needs the complete image. Every
 * problem found is thrown as a one-sentence runtime_error. The output is opened last, so an
 * earlier failure leaves a file already there untouched.
 */
#include "platform/tools/hdiutil/make_hybrid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

// Without libburn the library declares its data-source interface itself.
#define LIBISOFS_WITHOUT_LIBBURN 1
extern "C" {
#include <libisofs/libisofs.h>
}

#include "platform/tools/hdiutil/hybrid_disc.h"

namespace corvane::tools {

namespace fs = std::filesystem;

namespace {

// Every time stamp of the image: 2001-01-01 00:00:00 UTC. Fixed, so that the
// bytes follow the folder's names and contents alone.
constexpr std::time_t kFixedTime = 978307200;
// The same moment as kFixedTime, as digits from the year down to hundredths of a second. Not
// const, because the library takes a plain char pointer.
char kFixedVolumeTime[] = "2001010100000000";

[[noreturn]] void fail(const std::string& sentence) { throw std::runtime_error(sentence); }

// libisofs reports errors as negative numbers; zero and above pass. `what` comes without a full
// stop, as the library's reason and the stop are added here.
void check(int result, const char* what) {
    if (result < 0) fail(std::string(what) + ": " + iso_error_to_msg(result) + ".");
}

struct ImageDeleter {
    void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct OptsDeleter {
    void operator()(IsoWriteOpts* opts) const { iso_write_opts_free(opts); }
};

void initLibrary() {
    // The static runs the start-up once per process and keeps its status, so after a failed start
    // each later call throws the same error.
    static const int result = [] {
        const int status = iso_init();
        if (status >= 0) {
            char never[] = "NEVER", prefix[] = "hdiutil";
            // Keeps the library from printing messages of its own; errors reach the user through
            // the return codes given to check.
            iso_set_msgs_severities(never, never, prefix);
        }
        return status;
    }();
    check(result, "The disc-image library didn't start");
}

// The image path ("/a/b") of a host path inside the source folder.
std::string imagePath(const fs::path& source, const std::string& hostPath) {
    // Works on the text of the paths, with `source` already absolute and normal, and doesn't
    // resolve links. For /src, the path /src/a/../b gives "b" and /src itself gives ".", while
    // /src2 gives "../src2" and is refused, since whole path elements are compared.
    const fs::path relative = fs::absolute(hostPath).lexically_normal().lexically_relative(source);
    if (relative.empty() || *relative.begin() == "..")
        fail("The path " + hostPath + " isn't inside the source folder.");
    std::string path = "/";
    if (relative != ".") path += relative.generic_string();
    return path;
}

// The node still belongs to the image, so callers don't release it.
IsoNode* nodeAt(IsoImage* image, const std::string& path) {
    if (path == "/") return reinterpret_cast<IsoNode*>(iso_image_get_root(image));
    IsoNode* node = nullptr;
    if (iso_tree_path_to_node(image, path.c_str(), &node) != 1 || node == nullptr)
        fail("The path " + path + " isn't in the image's folder.");
    return node;
}

}  // namespace

MakeHybridOptions parseMakeHybridArguments(const std::vector<std::string>& arguments) {
    MakeHybridOptions options;
    // The maps point into `options`, so a value lands in its field directly. A repeated option
    // overwrites the earlier value, while the hide lists below grow.
    const std::map<std::string, std::string*> values = {
        {"-iso-volume-name", &options.isoVolumeName},
        {"-joliet-volume-name", &options.jolietVolumeName},
        {"-hfs-volume-name", &options.hfsVolumeName},
        {"-hfs-openfolder", &options.hfsOpenFolder},
        {"-o", &options.output},
    };
    const std::map<std::string, std::vector<std::string>*> lists = {
        {"-hide-hfs", &options.hideHFS}, {"-hide-iso", &options.hideISO}, {"-hide-joliet", &options.hideJoliet}};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-iso") options.iso = true;
        else if (argument == "-joliet") options.joliet = true;
        else if (argument == "-hfs") options.hfs = true;
        else if (auto value = values.find(argument); value != values.end()) {
            if (i + 1 >= arguments.size()) fail("The option " + argument + " needs a value.");
            *value->second = arguments[++i];
        } else if (auto list = lists.find(argument); list != lists.end()) {
            if (i + 1 >= arguments.size()) fail("The option " + argument + " needs a value.");
            // The next argument is taken as it stands, even with a leading dash: "-hide-iso
            // -joliet" hides a path named "-joliet" and doesn't turn Joliet on.
            list->second->push_back(arguments[++i]);
        } else if (!argument.empty() && argument[0] == '-') {
            fail("Unknown option " + argument + ".");
        } else if (options.source.empty()) {
            options.source = argument;
        } else {
            fail("Only one source folder can be given.");
        }
    }
    // Checked after the loop because source and options may come in any order.
    if (options.source.empty()) fail("No source folder was given.");
    if (options.output.empty()) fail("No output file was given (-o).");
    return options;
}

void makeHybrid(const MakeHybridOptions& options) {
    const fs::path source = fs::absolute(options.source).lexically_normal();
    std::error_code error;
    if (!fs::is_directory(source, error)) fail("The source " + options.source + " isn't a folder.");
    // One name serves the whole image: the ISO name, else the Joliet name, else the source
    // folder's own. That is why two different names are refused below.
    std::string volume = options.isoVolumeName;
    if (volume.empty()) volume = options.jolietVolumeName;
    if (volume.empty()) volume = source.filename().string();
    if (!options.jolietVolumeName.empty() && options.jolietVolumeName != volume)
        fail("Different ISO and Joliet volume names aren't supported.");

    initLibrary();
    IsoImage* raw = nullptr;
    check(iso_image_new(volume.c_str(), &raw), "The image couldn't be made");
    std::unique_ptr<IsoImage, ImageDeleter> image(raw);
    // Links go in as links, and dot files are kept.
    iso_tree_set_follow_symlinks(image.get(), 0);
    iso_tree_set_ignore_hidden(image.get(), 0);
    iso_tree_set_ignore_special(image.get(), 1);
    check(iso_tree_add_dir_rec(image.get(), iso_image_get_root(image.get()), source.c_str()),
          ("The folder " + options.source + " couldn't be read").c_str());

    // Flags are gathered per path first because setting a node's hidden state replaces the earlier
    // one. A path in both -hide-iso and -hide-joliet gets both flags in one call.
    std::map<std::string, int> hidden;
    for (const auto& path : options.hideISO) hidden[imagePath(source, path)] |= LIBISO_HIDE_ON_RR;
    for (const auto& path : options.hideJoliet) hidden[imagePath(source, path)] |= LIBISO_HIDE_ON_JOLIET;
    for (const auto& path : options.hideHFS) hidden[imagePath(source, path)] |= LIBISO_HIDE_ON_HFSPLUS;
    for (const auto& [path, flags] : hidden) {
        if (path == "/") fail("The source folder itself can't be hidden.");
        iso_node_set_hidden(nodeAt(image.get(), path), flags);
    }
    // The library blesses folders below the root only; the root's blessing
    // is written into the volume header afterwards.
    bool openRoot = false;
    if (!options.hfsOpenFolder.empty()) {
        if (!options.hfs) fail("-hfs-openfolder needs -hfs.");
        const std::string path = imagePath(source, options.hfsOpenFolder);
        openRoot = path == "/";
        IsoNode* folder = nodeAt(image.get(), path);
        // The library answers 1 when the blessing took effect; anything else, such as a node that
        // is a file, is refused.
        if (!openRoot && iso_image_hfsplus_bless(image.get(), ISO_HFSPLUS_BLESS_SHOWFOLDER, folder, 0) != 1)
            fail("The folder the Finder opens must be a folder of the image.");
    }

    IsoWriteOpts* rawOpts = nullptr;
    check(iso_write_opts_new(&rawOpts, 0), "The image options couldn't be made");
    std::unique_ptr<IsoWriteOpts, OptsDeleter> opts(rawOpts);
    iso_write_opts_set_iso_level(opts.get(), 2);
    iso_write_opts_set_rockridge(opts.get(), 0);
    // Joliet names as they are, without the dot ISO 9660 adds to a name
    // that has no extension.
    iso_write_opts_set_no_force_dots(opts.get(), 2);
    iso_write_opts_set_joliet(opts.get(), options.joliet ? 1 : 0);
    iso_write_opts_set_hfsplus(opts.get(), options.hfs ? 1 : 0);
    iso_write_opts_set_dir_rec_mtime(opts.get(), 7);
    // Takes the stamps of files from the default set in the next call instead of from the disk.
    iso_write_opts_set_replace_timestamps(opts.get(), 2);
    iso_write_opts_set_default_timestamp(opts.get(), kFixedTime);
    // Without this the machine's time zone would enter the records, and the same folder could give
    // different bytes elsewhere.
    iso_write_opts_set_always_gmt(opts.get(), 1);
    iso_write_opts_set_pvd_times(opts.get(), kFixedTime, kFixedTime, 0, kFixedTime, kFixedVolumeTime);
    std::uint8_t serial[8] = {'C', 'O', 'R', 'V', 'A', 'N', 'E', '1'};
    // Fixed for the same reason as the time stamps: a serial number that varied would make two
    // runs differ.
    iso_write_opts_set_hfsp_serial_number(opts.get(), serial);

    burn_source* burn = nullptr;
    check(iso_image_create_burn_source(image.get(), opts.get(), &burn), "The image couldn't be written");
    std::string bytes;
    unsigned char block[2048];
    int got = 0;
    auto read = burn->read_xt != nullptr ? burn->read_xt : burn->read;
    // Each full block is one sector of the image. 0 means the end and a negative count an error;
    // which one it was is looked at after the source has been released, so the throw leaks
    // nothing.
    while ((got = read(burn, block, sizeof block)) == int(sizeof block))
        bytes.append(reinterpret_cast<const char*>(block), sizeof block);
    // free_data releases what the source holds and needs the struct for it, so the struct itself
    // goes second.
    burn->free_data(burn);
    std::free(burn);
    if (got < 0) fail("The image couldn't be written.");

    // The library gave the HFS+ volume the common name, so that is the name to look for. The new
    // one needs the same length: "Disc A" can become "Disc B" but not "Disc 10".
    if (options.hfs && !options.hfsVolumeName.empty() && options.hfsVolumeName != volume)
        renameHFSVolume(bytes, volume, options.hfsVolumeName);
    // 2 is the ID of the root folder in any HFS+ volume. openRoot implies -hfs, which was checked
    // above.
    if (openRoot) setHFSOpenFolder(bytes, 2);

    const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("The output " + options.output + " couldn't be created: " + std::strerror(errno) + ".");
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from what was accepted, and an
    // interrupted call is simply repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because close and unlink may overwrite errno before the message is
            // built.
            const int code = errno;
            ::close(fd);
            ::unlink(options.output.c_str());
            fail("The output " + options.output + " couldn't be written: " + std::strerror(code) + ".");
        }
        written += std::size_t(n);
    }
    // Some file systems report a failed write only on close, so this too counts as a failure and
    // removes the file.
    if (::close(fd) != 0) {
        ::unlink(options.output.c_str());
        fail("The output " + options.output + " couldn't be written.");
    }
}

}  // namespace corvane::tools

// `ditto -c -k --sequesterRsrc --keepParent <folder> <archive>`: a zip
// archive of the folder whose single top entry is the folder itself. Files
// and folders are stored; other kinds of entry (links, sockets) are left out.
// The archive is written beside its name and renamed into place when done.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns the exit status, so a caller can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "ditto: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() != 6 || arguments[0] != "-c" || arguments[1] != "-k" || arguments[2] != "--sequesterRsrc" ||
        arguments[3] != "--keepParent")
        return fail("only \"-c -k --sequesterRsrc --keepParent <folder> <archive>\" is supported");
    // Normalising drops "." and ".." parts, so the last name in the path is the folder's own:
    // "a/b/." becomes "a/b/".
    const fs::path source = fs::path(arguments[4]).lexically_normal();
    const fs::path archive = arguments[5];
    std::error_code error;
    if (!fs::is_directory(source, error)) return fail(arguments[4] + ": not a folder");
    // A trailing slash leaves no file name, so the parent's is used: both "a/b" and "a/b/" give
    // "b".
    const std::string top = (source.has_filename() ? source : source.parent_path()).filename().string();

    int zipError = 0;
    // With ZIP_TRUNCATE the entries of an existing archive are ignored rather than added to.
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
    if (!zip) {
        zip_error_t detail;
        zip_error_init_with_code(&detail, zipError);
        // Copied, because zip_error_fini releases the text.
        const std::string text = zip_error_strerror(&detail);
        zip_error_fini(&detail);
        return fail(arguments[5] + ": " + text);
    }
    // Every failure between opening and closing goes through here, so the handle is released and
    // no changes are written. The message is already a string of its own by then, so a text from
    // zip_strerror outlives the handle.
    auto abandon = [&](const std::string& message) {
        zip_discard(zip);
        return fail(message);
    };
    if (zip_dir_add(zip, top.c_str(), ZIP_FL_ENC_UTF_8) < 0) return abandon(zip_strerror(zip));
    fs::recursive_directory_iterator walk(source, fs::directory_options::none, error);
    if (error) return abandon(arguments[4] + ": " + error.message());
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return abandon(arguments[4] + ": " + error.message());
        const auto& entry = *walk;
        // For the folder "b", the file "a/b/c/d" is named "b/c/d".
        const std::string name = top + "/" + entry.path().lexically_relative(source).generic_string();
        // Looks at the entry itself, not at what a link points to, so a link matches neither
        // branch below.
        const auto status = entry.symlink_status(error);
        if (error) return abandon(entry.path().string() + ": " + error.message());
        if (fs::is_directory(status)) {
            if (zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return abandon(zip_strerror(zip));
        } else if (fs::is_regular_file(status)) {
            zip_source_t* file = zip_source_file(zip, entry.path().c_str(), 0, -1);
            if (!file) return abandon(entry.path().string() + ": " + zip_strerror(zip));
            if (zip_file_add(zip, name.c_str(), file, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
                // The archive owns the source only after a successful add; on failure it must be
                // freed here.
                zip_source_free(file);
                return abandon(zip_strerror(zip));
            }
        }
    }
    // The files' contents are read and the archive written here, so an unreadable file may show up
    // only now.
    if (zip_close(zip) < 0) {
        // A failed close leaves the archive open: its text is copied first, then the handle is
        // discarded.
        const std::string text = zip_strerror(zip);
        zip_discard(zip);
        return fail(arguments[5] + ": " + text);
    }
    return 0;
}

/*
 * Works out where the menu entry and its icons go under a data folder, builds the entry's text and
 * deletes the files again. The path functions only compose names and don't touch the disk;
 * desktopEntryFiles() gathers their results into the list that removeDesktopEntry() walks. The
 * text is built only after the program's path has passed its checks.
 */
#include "platform/ui/models/desktop_entry.h"

#include <cstdlib>
#include <system_error>

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted, with the characters the quoting
// reserves escaped by a backslash.
std::string execArgument(const std::string& argument)
{
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// A string value of the entry: its own escapes over the Exec quoting, and a
// percent sign written as the field code of a literal one.
std::string entryValue(const std::string& text)
{
    std::string value;
    for (const char c : text) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value.push_back(c);
    }
    return value;
}

}  // namespace

fs::path userDataFolder()
{
    // A relative or empty XDG_DATA_HOME falls through to HOME; with HOME unset the folder is
    // /.local/share.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data);
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local" / "share";
}

fs::path desktopEntryPath(const fs::path& dataFolder)
{
    // The suffix is added as text, because replace_extension() would take ".corvane" for an
    // extension and drop it.
    return dataFolder / "applications" / (std::string(kDesktopEntryID) + ".desktop");
}

fs::path desktopIconPath(const fs::path& dataFolder, int side)
{
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    std::string name(kDesktopEntryID);
    name += ".png";
    return dataFolder / "icons" / "hicolor" / size / "apps" / name;
}

fs::path scalableIconPath(const fs::path& dataFolder)
{
    // Appended, not joined: GCC 12 warns of the joined temporary's bounds in
    // the optimised build.
    std::string name(kDesktopEntryID);
    name += ".svg";
    return dataFolder / "icons" / "hicolor" / "scalable" / "apps" / name;
}

std::vector<fs::path> desktopEntryFiles(const fs::path& dataFolder)
{
    // The entry comes first, then eight PNGs and the SVG, ten paths in all. A size taken out of
    // kDesktopIconSizes is no longer removed either.
    std::vector<fs::path> files{desktopEntryPath(dataFolder)};
    for (const int side : kDesktopIconSizes) files.push_back(desktopIconPath(dataFolder, side));
    files.push_back(scalableIconPath(dataFolder));
    return files;
}

std::string desktopEntryText(const fs::path& executable)
{
    const std::string path = executable.string();
    if (!executable.is_absolute())
        throw DesktopEntryError("Corvane's menu entry needs the full path of its program; install it from the installed tree.");
    // Read as unsigned, since the bytes of non-ASCII UTF-8 letters would be negative in a signed
    // char and fall below 0x20. A newline let through would end the Exec line early.
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f)
            throw DesktopEntryError("Corvane's folder has a control character in its path; move it to a plain path and try again.");
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.4\n"
        "Name=Corvane\n"
        "GenericName=Virtual Machine Manager\n"
        "Comment=Create and run virtual machines\n"
        "Icon=";
    text += kDesktopEntryID;
    text += "\nTryExec=";
    text += entryValue(path);
    text += "\nExec=";
    // Quoting goes first and the value's escapes over it, as a reader undoes them in the opposite
    // order: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b".
    text += entryValue(execArgument(path));
    text += "\n"
            "Terminal=false\n"
            "Categories=System;Emulator;\n"
            "StartupNotify=true\n";
    return text;
}

void removeDesktopEntry(const fs::path& dataFolder)
{
    for (const auto& file : desktopEntryFiles(dataFolder)) {
        std::error_code error;
        fs::remove(file, error);
        // A missing file is no failure, so a removal can be repeated. The first other error ends
        // the loop, with the files before it already gone.
        if (error && error != std::errc::no_such_file_or_directory)
            throw DesktopEntryError("Could not remove " + file.string() + " (" + error.message() +
                                    "); remove it by hand.");
    }
}

}  // namespace corvane::ui

// The `makehybrid` verb of the disc-image tool: a hybrid optical-disc image
// of one folder, with ISO 9660, Joliet and HFS+ views, entries hidden per
// view and the HFS+ folder the Finder opens on mount.
#pragma once

#include <string>
#include <vector>

namespace corvane::tools {

struct MakeHybridOptions {
    bool iso = false, joliet = false, hfs = false;
    std::string isoVolumeName, jolietVolumeName, hfsVolumeName;
    std::string hfsOpenFolder;
    std::vector<std::string> hideHFS, hideISO, hideJoliet;
    std::string output;
    std::string source;
};

// Reads the arguments that follow "makehybrid". Throws std::runtime_error
// with one sentence for an unknown option, a missing value or a missing
// source or output.
MakeHybridOptions parseMakeHybridArguments(const std::vector<std::string>& arguments);

// Writes the image to `options.output`. The result depends only on the
// source's names and contents (every time stamp is fixed), so an unchanged
// folder gives the same bytes. Throws std::runtime_error with one sentence.
void makeHybrid(const MakeHybridOptions& options);

}  // namespace corvane::tools

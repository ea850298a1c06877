#include "service/images/testing/image_test_files.h"

#include <sys/xattr.h>

#include <fstream>
#include <stdexcept>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/security/digests.h"

namespace corvane::service::image_testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string sha256Hex(std::string_view bytes) {
    return security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, bytes));
}

std::string errorText(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return platform::describeError(failure);
    }
    return "(no failure)";
}

bool userAttributesWork(const fs::path& folder) {
    const fs::path probe = folder / ".attribute-probe";
    writeFile(probe, "x");
    const bool works = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return works;
}

std::string restoreImage(const fs::path& scratch, const std::string& version, const std::string& build,
                         const std::string& productTypes, std::size_t padding) {
    writeFile(scratch / "Restore.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>ProductVersion</key>"
              "<string>" + version + "</string>\n<key>ProductBuildVersion</key><string>" + build +
                  "</string>\n<key>SupportedProductTypes</key><array>" + productTypes + "</array>\n</dict>\n</plist>\n");
    writeFile(scratch / "padding", std::string(padding, 'p'));
    const fs::path zip = scratch / "image.zip";
    fs::remove(zip);
    const auto zipped = platform::runProcess("/usr/bin/zip", {"-q", "-j", "-0", zip.string(),
                                                              (scratch / "Restore.plist").string(),
                                                              (scratch / "padding").string()});
    if (zipped.exitStatus != 0) throw std::runtime_error("zip failed: " + zipped.standardError);
    return platform::readFile(zip);
}

}  // namespace corvane::service::image_testing

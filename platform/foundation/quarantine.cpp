#include "platform/foundation/quarantine.h"

#include <cerrno>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"

namespace corvane::platform {

void setQuarantine(const std::filesystem::path& file, const std::string& agentName)
{
    nlohmann::json value = {{"agentName", agentName}, {"type", "otherDownload"}};
    const std::string text = value.dump();
    if (::setxattr(file.c_str(), kQuarantineAttribute, text.data(), text.size(), 0) != 0)
        throw FileError::fromErrno(errno, file, "mark as downloaded");
}

}  // namespace corvane::platform

// The root helper's record of the VLANs it made (vlans.json), read as the
// helper reads it before it deletes a VLAN: any bytes give records or none,
// never a crash, and records written back read again the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adminhelper/helper_vlan.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::HelperVLAN;
    using corvane::fuzzing::fail;
    corvane::fuzzing::useOwnHome("vlan-records-fuzz");
    corvane::fuzzing::writeFile(recordsPath(), std::string_view(reinterpret_cast<const char*>(data), size));
    const auto records = loadRecords();
    saveRecords(records);
    if (loadRecords() != records) fail("VLAN records written back read differently.");
    return 0;
}

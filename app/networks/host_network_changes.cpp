/*
 * Builds one string that changes when the host's network inventory does, so that a caller can
 * compare two of them instead of reading everything in detail. hostNetworkChangeStamp appends in a
 * fixed order the interfaces, the neighbour table, two state folders and the DHCP lease file. The
 * string holds raw bytes, zeros among them, so it is fit for comparing, not for printing or for C
 * string functions.
 */
#include "app/networks/host_network_changes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "models/networks/guest_address_lookup.h"
#include "platform/foundation/files.h"
#include "platform/netconfig/netconfig.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

void appendBytes(std::string& stamp, const void* bytes, std::size_t size)
{
    stamp.append(static_cast<const char*>(bytes), size);
}

// A missing address leaves a dash, so it differs from a present one. The family byte follows the
// address and keeps the two kinds apart.
void appendAddress(std::string& stamp, const sockaddr* address)
{
    if (!address) {
        stamp.push_back('-');
        return;
    }
    if (address->sa_family == AF_INET)
        appendBytes(stamp, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, sizeof(in_addr));
    else if (address->sa_family == AF_INET6)
        appendBytes(stamp, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr));
    stamp.push_back(static_cast<char>(address->sa_family));
}

// Interfaces, their up and running flags and their addresses.
void appendInterfaces(std::string& stamp)
{
    ifaddrs* list = nullptr;
    // A failure adds a fixed text, so repeated failures look unchanged while going into or out of
    // failure shows.
    if (getifaddrs(&list) != 0) {
        stamp += "no interfaces;";
        return;
    }
    // An interface appears once for each of its addresses, so gaining or losing one adds or
    // removes an entry.
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        stamp += entry->ifa_name ? entry->ifa_name : "";
        const unsigned flags = entry->ifa_flags;
        appendBytes(stamp, &flags, sizeof flags);
        // Link entries carry the interface's counters, which change with
        // every packet and are not part of the inventory.
        if (entry->ifa_addr && (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
            appendAddress(stamp, entry->ifa_addr);
            appendAddress(stamp, entry->ifa_netmask);
        }
        stamp.push_back(';');
    }
    freeifaddrs(list);
}

// A file's or a folder entry's size and change time: the files are
// rewritten whole (atomic replace), so a change moves either.
void appendFileState(std::string& stamp, const fs::path& path)
{
    std::error_code error;
    // Looks at a link itself rather than its target. The name goes in even for an absent path, so
    // a file's appearing or vanishing changes the stamp.
    const auto status = fs::symlink_status(path, error);
    stamp += path.filename().string();
    if (error || !fs::exists(status)) {
        stamp += ":absent;";
        return;
    }
    const auto written = fs::last_write_time(path, error).time_since_epoch().count();
    appendBytes(stamp, &written, sizeof written);
    // Folders contribute their time alone, as a size is asked of regular files only.
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(path, error);
        appendBytes(stamp, &size, sizeof size);
    }
    stamp.push_back(';');
}

// Goes one level deep. A missing folder adds just its absent mark, because the iterator's error
// ends the loop before the first entry.
void appendFolder(std::string& stamp, const fs::path& folder)
{
    appendFileState(stamp, folder);
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        appendFileState(stamp, entry->path());
}

}  // namespace

std::string hostNetworkChangeStamp()
{
    std::string stamp;
    appendInterfaces(stamp);
    // The table the address-resolution tool prints.
    stamp += platform::tryReadFile("/proc/net/arp", 1 << 20).value_or("no neighbours");
    // These calls don't throw for a missing path, so a host without such folders or leases still
    // gets a stamp.
    appendFolder(stamp, vmnet::registryFolder());
    appendFolder(stamp, netconfig::stateDirectory());
    appendFileState(stamp, dhcpLeaseFile());
    return stamp;
}

}  // namespace corvane::app

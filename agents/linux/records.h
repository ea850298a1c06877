// The JSON records the Linux agent sends and reads, each coded by its field
// table (records.cpp). Members that the wire leaves out when empty are
// optionals here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane::agent {

struct VersionPayload {
    std::string agent;
    std::string protocolVersion;
    std::string build;
    std::vector<std::string> capabilities;
    CORVANE_RECORD(VersionPayload)
};

struct AddressEntry {
    std::string address;
    int prefixLength = 0;
    CORVANE_RECORD(AddressEntry)
};

struct NICEntry {
    std::string name;
    std::optional<std::string> macAddress;
    std::vector<AddressEntry> ipv4;
    std::vector<AddressEntry> ipv6;
    bool isUp = false;
    CORVANE_RECORD(NICEntry)
};

struct EnvironmentPayload {
    std::string osName;
    std::string osVersion;
    std::string kernelVersion;
    std::string hostname;
    std::vector<NICEntry> nics;
    CORVANE_RECORD(EnvironmentPayload)
};

struct TrimResult {
    std::string mount;
    std::uint64_t trimmedBytes = 0;
    std::optional<std::string> error;
    CORVANE_RECORD(TrimResult)
};

// Only "unixTime" is read; other members are ignored.
struct ClockRequest {
    std::optional<double> unixTime;
    CORVANE_RECORD(ClockRequest)
};

struct ClockResponse {
    double skewSeconds = 0;
    bool adjusted = false;
    std::optional<std::string> reason;
    CORVANE_RECORD(ClockResponse)
};

struct QueuedFile {
    std::string path;
    std::string name;
    std::int64_t size = 0;
    CORVANE_RECORD(QueuedFile)
};

struct UploadReceipt {
    std::string path;
    std::int64_t size = 0;
    CORVANE_RECORD(UploadReceipt)
};

struct ListeningPort {
    int port = 0;
    std::string address;
    std::optional<std::string> process;
    std::optional<std::string> protocol;  // "udp"; none for TCP
    // The socket's inode, used to find the process; never encoded, and so
    // not part of equality either.
    std::string inode;
    CORVANE_RECORD(ListeningPort)
};

struct Provisioning {
    std::string state;  // "absent", "running", "done", "error" or "disabled"
    std::optional<std::string> detail;
    std::optional<std::vector<std::string>> errors;
    std::optional<std::string> logTail;
    CORVANE_RECORD(Provisioning)
};

struct SessionMount {
    std::string tag;
    std::string path;
    bool readOnly = false;
    CORVANE_RECORD(SessionMount)
};

struct SessionConfig {
    std::vector<SessionMount> mounts;
    std::string rosettaTag;
    CORVANE_RECORD(SessionConfig)
};

}  // namespace corvane::agent

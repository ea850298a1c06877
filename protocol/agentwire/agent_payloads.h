// The JSON bodies of the guest agent protocol, shared by the runner and both
// guest agents. Decoding is strict: a required member that is absent or of the
// wrong kind fails the whole value; members not declared are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/agentwire/guest_records.h"

namespace corvane::agent {

struct AgentVersionPayload {
    std::string agent;
    std::string protocolVersion;
    std::optional<std::string> build;
    std::vector<std::string> capabilities;
    CORVANE_RECORD(AgentVersionPayload)
};

struct AgentHealthPayload {
    bool ok = false;
    CORVANE_RECORD(AgentHealthPayload)
};

struct AgentClockRequestPayload {
    double unixTime = 0;
    CORVANE_RECORD(AgentClockRequestPayload)
};

struct AgentClockResponsePayload {
    double skewSeconds = 0;
    bool adjusted = false;
    std::optional<std::string> reason;
    CORVANE_RECORD(AgentClockResponsePayload)
};

struct AgentPowerRequestPayload {
    std::string action;
    CORVANE_RECORD(AgentPowerRequestPayload)
};

struct AgentTrimFilesystem {
    std::string mount;
    std::uint64_t trimmedBytes = 0;
    std::optional<std::string> error;
    CORVANE_RECORD(AgentTrimFilesystem)
};

struct AgentTrimResponsePayload {
    bool ok = false;
    std::optional<std::vector<AgentTrimFilesystem>> filesystems;
    std::uint64_t totalTrimmedBytes() const;
    CORVANE_RECORD(AgentTrimResponsePayload)
};

struct AgentFileEntryPayload {
    std::string path;
    std::string name;
    std::int64_t size = 0;
    CORVANE_RECORD(AgentFileEntryPayload)
};

// The reply to an upload: where the file was stored in the guest, and how
// many bytes.
struct AgentFileUploadAckPayload {
    std::string path;
    std::int64_t size = 0;
    CORVANE_RECORD(AgentFileUploadAckPayload)
};

struct AgentFileQueuePayload {
    std::vector<AgentFileEntryPayload> queued;
    CORVANE_RECORD(AgentFileQueuePayload)
};

// One listening socket in the guest; `transport` travels as "protocol".
struct AgentListeningPort {
    std::int64_t port = 0;
    std::string address;
    std::optional<std::string> process;
    std::optional<std::string> transport;
    CORVANE_RECORD(AgentListeningPort)
};

struct AgentPushEnvelope {
    std::string type;
    std::int64_t sequence = 0;
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> state;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> level;
    std::optional<std::string> message;
    std::optional<std::vector<AgentListeningPort>> ports;
    std::optional<AgentProvisioningStatus> provisioning;
    CORVANE_RECORD(AgentPushEnvelope)
};

// The environment reply's records under the names the agents use.
using AgentEnvironmentPayload = GuestEnvironmentPayload;
using AgentNICPayload = GuestNICPayload;
using AgentIPAddressPayload = GuestIPAddressPayload;

// One push line decoded; none when it is not an envelope (skipped).
std::optional<AgentPushEnvelope> decodePushLine(std::string_view line);

}  // namespace corvane::agent

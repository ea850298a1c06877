// The read-only replies about the library (library, list, show) and the
// activity the application or a runner records itself (recordActivity).
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/shared_replies.h"

namespace corvane::service {

class ControlServer;
struct VMSummarySources;

// What the summaries of `server`'s replies read: its runner states, its
// install check and fresh scans. The automatic forwards are the caller's to
// add.
VMSummarySources summarySourcesOf(ControlServer& server);

// Every VM and template of all storage roots with its summary and its
// configuration (without the macOS set-up password), the default location,
// the time and cost of the reply and the bundles that didn't load. With
// `includeSnapshots` each VM lists its snapshots, newest first (none when
// they can't be listed).
LibraryPayload handleLibrary(const VMSummarySources& sources, bool includeSnapshots);
// The `library` reply of `server` for a request that arrives now, made by
// `make`. A request that comes while a reply is being made waits for the
// next one, which starts after it came and serves every request waiting by
// then: concurrent requests share one scan, one set of summaries and one
// encoding, and none gets a reply begun before it arrived. What `make`
// throws reaches every request it served. Without snapshots the last reply
// is kept with the library generation it was made from (libraryGeneration),
// and a request that finds the same generation after it came is answered
// with it, without a scan.
asio::awaitable<CorvaneResponse> sharedLibraryResponse(const ControlServer& server, bool includeSnapshots,
                                                       std::function<CorvaneResponse()> make);
// The generation of the library a reply is made from, checked now: the
// scan cache's record of the location folders (heldLibraryCount), while no
// VM has a runner or an installation record; none otherwise.
SharedReplies::Generation libraryGeneration();
// The summaries alone, in scan order.
std::vector<VMSummaryPayload> handleList(const VMSummarySources& sources);
// The summary of the one VM the selector names; throws the selector's error.
VMSummaryPayload handleShow(const VMSummarySources& sources, const std::string& selector);

// Stores the finished record the request describes (kind `unknown` for a
// kind text no case has; `failed` when the request carries a failure text)
// and acknowledges it; a store that fails loses only the record.
AckPayload handleRecordActivity(ControlServer& server, const requests::RecordActivity& activity);

}  // namespace corvane::service

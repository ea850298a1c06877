// One VM or template of the library as the service last listed it: what a
// row, a card or a page reads of a VM without the library model around it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/library/library_types.h"
#include "base/coding_fwd.h"
#include "base/date.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "protocol/agentwire/guest_records.h"
#include "protocol/payloads/runner_payloads.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/run_state.h"
#include "runner/runtime/snapshot.h"

namespace corvane::app {

struct LibraryRecord {
    VMConfig config;
    runtime::VMRuntimeState state = runtime::VMRuntimeState::stopped;
    std::vector<runtime::Snapshot> snapshots;
    std::optional<std::int64_t> runnerPID;
    std::optional<Date> runnerStartedAt;
    std::optional<std::string> runnerVersion;
    // The runner's note on the VM's network (user networking only, and why).
    std::optional<std::string> runnerNetworkNote;
    // The runner's note on why the guest didn't boot (the firmware refused
    // its loader), while the machine runs on.
    std::optional<std::string> runnerBootNote;
    std::optional<std::string> bundlePath;
    std::optional<AgentProvisioningStatus> provisioning;
    std::vector<AutoPortForward> autoForwards;
    std::optional<RestoreFailurePayload> restoreFailure;
    std::optional<std::int64_t> diskLayers;
    std::optional<std::uint64_t> reclaimableLayerBytes;

    // Defined in the record's source: a record is copied by most views, and
    // its configuration's copies and moves are seconds of code each would
    // otherwise generate for itself.
    LibraryRecord();
    LibraryRecord(const LibraryRecord&);
    LibraryRecord(LibraryRecord&&) noexcept;
    LibraryRecord& operator=(const LibraryRecord&);
    LibraryRecord& operator=(LibraryRecord&&) noexcept;
    ~LibraryRecord();

    const UUID& id() const { return config.id; }
    CORVANE_RECORD(LibraryRecord)
};

// A list of records that shares them: each record is immutable once in a
// list, and a copy of the list (the ordered VMs, a search's rows, a list
// model's rows) copies pointers, so the library and every view that lists
// its VMs hold one record per VM between them. A change of one VM gives
// that VM a new record (`edit`) and leaves the others shared, so a holder
// of an older list can tell a changed row from an unchanged one by identity.
class RecordList {
public:
    using Shared = std::shared_ptr<const LibraryRecord>;

    // Walks the records themselves, so that code reading a list reads it as
    // it would a vector of records.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = LibraryRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = const LibraryRecord*;
        using reference = const LibraryRecord&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        reference operator[](difference_type n) const { return *at_[n]; }
        const Shared& shared() const { return *at_; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { auto was = *this; ++at_; return was; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { auto was = *this; --at_; return was; }
        const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        std::vector<Shared>::const_iterator at_;
    };
    using iterator = const_iterator;
    using value_type = LibraryRecord;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const LibraryRecord&;
    using const_reference = const LibraryRecord&;

    RecordList();
    // From values (each becomes a record of its own): the library's load
    // and the tests build their lists so.
    RecordList(std::vector<LibraryRecord> records);
    RecordList(std::initializer_list<LibraryRecord> records);
    RecordList(const RecordList&);
    RecordList(RecordList&&) noexcept;
    RecordList& operator=(const RecordList&);
    RecordList& operator=(RecordList&&) noexcept;
    ~RecordList();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const LibraryRecord& operator[](std::size_t index) const { return *records_[index]; }
    const LibraryRecord& at(std::size_t index) const { return *records_.at(index); }
    const LibraryRecord& front() const { return *records_.front(); }
    const LibraryRecord& back() const { return *records_.back(); }
    const_iterator begin() const { return const_iterator(records_.begin()); }
    const_iterator end() const { return const_iterator(records_.end()); }
    // The record at `index` itself, to hold it or to share it with another list.
    const Shared& shared(std::size_t index) const { return records_[index]; }

    void reserve(std::size_t count);
    void push_back(Shared record);
    void push_back(LibraryRecord record);
    // The record at `index` made this list's own (a copy, which the holders
    // of the old one don't see) and given to change. The reference holds
    // until the list changes again.
    LibraryRecord& edit(std::size_t index);
    LibraryRecord& edit(const_iterator at) { return edit(static_cast<std::size_t>(at - begin())); }
    // Takes from `older` every record equal to this list's at the same id, so
    // that a reload which changed nothing of a VM keeps its record shared
    // (and the rows holding it see no change).
    void shareUnchanged(const RecordList& older);
    // The records `keep` takes, in order, shared with this list.
    template <class Keep>
    RecordList filtered(Keep keep) const
    {
        RecordList kept;
        for (const auto& record : records_)
            if (keep(*record)) kept.records_.push_back(record);
        return kept;
    }
    // Copies of the records, for code that must own them.
    std::vector<LibraryRecord> values() const;

    // The same records in the same order: equal by identity, else by value.
    friend bool operator==(const RecordList& a, const RecordList& b);

private:
    std::vector<Shared> records_;
};

// A runner's start as the service writes it (ISO 8601, with or without
// fractional seconds); none for a text that is neither.
std::optional<Date> runnerStartDate(const std::optional<std::string>& text);

}  // namespace corvane::app

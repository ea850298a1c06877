/*
 * Turns transfer events and offered names into sorted rows, header texts and calls to the owner.
 * Fractions, names, directions and cancel marks are kept by transfer id, and rebuild derives rows_
 * from them and from pendingFileNames. Progress and cancelling patch an existing row and report
 * its index; a new id, a finish or an id without a row makes the whole list again. The header
 * texts read the maps and the offers directly, so after pendingFileNames changes they are ahead of
 * rows_ until refresh(true).
 */
#include "runner/window/transfer_popover_model.h"

#include <algorithm>
#include <tuple>

namespace corvane::runner {

// The gaps number one less than the rows: 5 rows give 180 + 32 = 212, while 6 give 216 + 40 = 256,
// held to 250. The count becomes a double first, so n - 1 cannot wrap.
double queuedFilesListHeight(std::size_t rows) {
    const double n = static_cast<double>(rows);
    const double height = rows == 0 ? 0 : 36 * n + 8 * (n - 1);
    return std::clamp(height, 20.0, 250.0);
}

std::string QueuedFilesRow::text() const {
    if (kind == Kind::transfer && cancelling) return "Cancelling " + name + "…";
    return name;
}

NamedColour QueuedFilesRow::textColour() const {
    return kind == Kind::transfer && cancelling ? NamedColour::secondaryLabel : NamedColour::label;
}

std::string QueuedFilesRow::symbol() const {
    if (kind == Kind::offer) return "doc";
    return outbound ? "arrow.up.circle.fill" : "arrow.down.circle.fill";
}

std::string QueuedFilesRow::symbolDescription() const {
    if (kind == Kind::offer) return "";
    return outbound ? "Sending" : "Receiving";
}

QueuedFilesPopoverModel::QueuedFilesPopoverModel() { rebuild(); }

// Offer rows carry a default id, so the kind is compared as well. The index holds only until the
// next rebuild.
std::size_t QueuedFilesPopoverModel::rowIndex(const UUID& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == QueuedFilesRow::Kind::transfer && rows_[i].id == id) return i;
    return rows_.size();
}

// Name and direction are overwritten on every call, but a known id keeps its fraction and causes
// no rebuild: its row shows the new values after the next one.
void QueuedFilesPopoverModel::transferStarted(const UUID& id, const std::string& name, bool outbound) {
    transferNames_[id] = name;
    if (outbound) outboundIDs_.insert(id);
    else outboundIDs_.erase(id);
    if (activeTransfers_.count(id) == 0) {
        activeTransfers_[id] = 0;
        rebuild();
    }
}

void QueuedFilesPopoverModel::transferProgress(const UUID& id, double fraction) {
    activeTransfers_[id] = fraction;
    if (const std::size_t index = rowIndex(id); index < rows_.size()) {
        rows_[index].fraction = fraction;
        if (observer_ != nullptr) observer_->queuedFilesRowChanged(index);
    } else {
        rebuild();
    }
}

// All four containers are cleared of the id, so a later transfer with the same id starts without
// an old name, direction or cancel mark.
void QueuedFilesPopoverModel::transferFinished(const UUID& id) {
    activeTransfers_.erase(id);
    transferNames_.erase(id);
    outboundIDs_.erase(id);
    cancellingIDs_.erase(id);
    rebuild();
}

void QueuedFilesPopoverModel::markCancelling(const UUID& id) {
    // The set outlives the rows: rebuild reads the mark back from it. Changing only the row would
    // lose the mark at the next rebuild.
    cancellingIDs_.insert(id);
    if (const std::size_t index = rowIndex(id); index < rows_.size()) {
        rows_[index].cancelling = true;
        if (observer_ != nullptr) observer_->queuedFilesRowChanged(index);
    } else {
        rebuild();
    }
}

void QueuedFilesPopoverModel::refresh(bool rebuildList) {
    // The observer hears this while rows() still holds the old list.
    if (observer_ != nullptr) observer_->queuedFilesHeaderChanged();
    if (rebuildList) rebuild();
}

void QueuedFilesPopoverModel::rebuild() {
    rows_.clear();
    for (const auto& [id, fraction] : activeTransfers_) {
        QueuedFilesRow row;
        row.kind = QueuedFilesRow::Kind::transfer;
        row.id = id;
        // transferProgress can add an id that has no name; find leaves the name empty without
        // adding an entry.
        if (const auto name = transferNames_.find(id); name != transferNames_.end()) row.name = name->second;
        row.outbound = outboundIDs_.count(id) > 0;
        row.fraction = fraction;
        row.cancelling = cancellingIDs_.count(id) > 0;
        rows_.push_back(std::move(row));
    }
    // Equal names fall back to the id's text, so their order is the same after each rebuild.
    // Sorting comes before the offers are appended, which keeps those in queue order.
    std::sort(rows_.begin(), rows_.end(), [](const QueuedFilesRow& a, const QueuedFilesRow& b) {
        return std::forward_as_tuple(a.name, a.id.string()) < std::forward_as_tuple(b.name, b.id.string());
    });
    for (const auto& name : pendingFileNames) {
        QueuedFilesRow row;
        row.kind = QueuedFilesRow::Kind::offer;
        row.name = name;
        rows_.push_back(std::move(row));
    }
    if (observer_ != nullptr) observer_->queuedFilesListRebuilt();
}

bool QueuedFilesPopoverModel::hasInbound() const {
    return std::any_of(activeTransfers_.begin(), activeTransfers_.end(),
                       [&](const auto& entry) { return outboundIDs_.count(entry.first) == 0; });
}

std::string QueuedFilesPopoverModel::title() const {
    return activeTransfers_.empty() ? "Files from Guest" : "File Transfers";
}

std::string QueuedFilesPopoverModel::subtitle() const {
    const std::size_t offers = pendingFileNames.size();
    if (activeTransfers_.empty())
        return offers == 1 ? "1 request ready to download" : std::to_string(offers) + " requests ready to download";
    std::size_t outbound = 0;
    // count on a set is 0 or 1, so this sums the outbound transfers and can never exceed the total
    // subtracted from below.
    for (const auto& entry : activeTransfers_) outbound += outboundIDs_.count(entry.first);
    const std::size_t inbound = activeTransfers_.size() - outbound;
    std::vector<std::string> parts;
    if (outbound > 0) parts.push_back(std::to_string(outbound) + " sending to the VM");
    if (inbound > 0) parts.push_back(std::to_string(inbound) + " downloading");
    if (offers > 0) parts.push_back(std::to_string(offers) + " waiting");
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

std::string QueuedFilesPopoverModel::infoText() const {
    return hasInbound() ? "Downloading to ~/Downloads…" : "Saved to ~/Downloads";
}

// With uploads alone nothing lands in the downloads folder, so the label is hidden.
bool QueuedFilesPopoverModel::infoHidden() const { return !hasInbound() && pendingFileNames.empty(); }

void QueuedFilesPopoverModel::allowClicked() {
    if (onAcceptAll) onAcceptAll(*this);
}

void QueuedFilesPopoverModel::denyClicked() {
    if (onDeclineAll) onDeclineAll(*this);
}

// Only passes the request on; the row changes when markCancelling is called.
void QueuedFilesPopoverModel::cancelTransferClicked(const std::string& identifier) {
    const auto id = UUID::parse(identifier);
    if (!id) return;
    // A row being cancelled has its button disabled: it sends nothing more.
    if (cancellingIDs_.count(*id) > 0) return;
    if (onCancelTransfer) onCancelTransfer(*id);
}

}  // namespace corvane::runner

// The library's ordering: the VM and template orders in the user defaults,
// the ordered lists the sidebar shows, and the moves that reorder them.
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {

// ---- Ordering ----------------------------------------------------------------

std::vector<UUID> VMLibrary::loadIDList(platform::UserDefaults& defaults, std::string_view key)
{
    // A missing key and a value that isn't an array both load as an empty order, which
    // orderRecords reads as "nothing listed yet".
    const auto value = defaults.object(key);
    if (!value || !value->is_array()) return {};
    std::vector<UUID> ids;
    for (const auto& item : *value) {
        // One element of another kind spoils the whole list.
        if (!item.is_string()) return {};
        // A string that isn't a UUID drops only itself, unlike an element of another kind: a valid
        // id followed by "abc" loads as one id, while a valid id followed by the number 7 loads as
        // none. Repeated ids are kept here, and orderRecords passes over the repeats.
        if (const auto id = UUID::parse(item.get<std::string>())) ids.push_back(*id);
    }
    return ids;
}

void VMLibrary::saveIDList(platform::UserDefaults& defaults, const std::vector<UUID>& ids, std::string_view key)
{
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.string());
    defaults.setStringArray(key, texts);
}

// Every listed id is looked up among the records, so the order may be stale without harm. With
// records A, B and C created at 1, 3 and 2 and the order C, X, C, the unlisted B and A come first,
// then C once; X has no record and is skipped.
RecordList VMLibrary::orderRecords(const RecordList& records, const std::vector<UUID>& order)
{
    std::unordered_map<UUID, std::size_t> byID;
    // If two records share an id, emplace keeps the first one's index, and that is the one a
    // listed id yields.
    for (std::size_t index = 0; index < records.size(); ++index) byID.emplace(records[index].id(), index);
    const std::unordered_set<UUID> listed(order.begin(), order.end());
    // Records the order doesn't know yet come first, newest first: a VM or
    // template made after a reorder shows at the top, not below the rest.
    std::vector<std::size_t> unlisted;
    for (std::size_t index = 0; index < records.size(); ++index)
        if (!listed.contains(records[index].id())) unlisted.push_back(index);
    // The sort is stable, so records created at the same moment keep the sequence they have in
    // `records`.
    std::stable_sort(unlisted.begin(), unlisted.end(), [&](std::size_t a, std::size_t b) {
        return records[a].config.createdAt > records[b].config.createdAt;
    });
    RecordList ordered;
    ordered.reserve(records.size());
    // The pointer is passed on, not the record, so the ordered list and its source hold the same
    // objects and compare equal by identity.
    for (const auto index : unlisted) ordered.push_back(records.shared(index));
    std::unordered_set<UUID> emitted;
    for (const auto& id : order) {
        const auto found = byID.find(id);
        // The order can name an id that isn't among these records, or name one twice; either would
        // otherwise give a failed lookup or a doubled row.
        if (found == byID.end() || emitted.contains(id)) continue;
        emitted.insert(id);
        ordered.push_back(records.shared(found->second));
    }
    return ordered;
}

RecordList VMLibrary::recordsWhere(bool templates) const
{
    return records_.filtered([&](const LibraryRecord& record) { return record.config.isTemplate == templates; });
}

RecordList VMLibrary::orderedVMs() const { return orderRecords(recordsWhere(false), vmOrder_); }
RecordList VMLibrary::orderedTemplates() const
{
    return orderRecords(recordsWhere(true), templateOrder_);
}

void VMLibrary::saveVMOrder() { saveIDList(*defaults_, vmOrder_, kVMOrderKey); }
void VMLibrary::saveTemplateOrder() { saveIDList(*defaults_, templateOrder_, kTemplateOrderKey); }

void VMLibrary::setVMOrder(std::vector<UUID> value)
{
    // The member is set before the save, because saveVMOrder writes whatever vmOrder_ holds at
    // that time.
    assign(vmOrder_, std::move(value), Field::vmOrder);
    saveVMOrder();
}

void VMLibrary::setTemplateOrder(std::vector<UUID> value)
{
    assign(templateOrder_, std::move(value), Field::templateOrder);
    saveTemplateOrder();
}

namespace {

// The list views' move: the rows at `offsets` stand, in their order, just
// before the row that was at `destination` (or at the end).
std::vector<UUID> movedIDs(const RecordList& rows, const std::set<std::size_t>& offsets,
                           std::size_t destination)
{
    // `destination` counts rows as they stood before the move, so it can't be used as an index
    // once the moving rows are taken out. insertAt counts only the staying rows ahead of it. With
    // rows A, B, C, D, offsets 0 and 2 and destination 3, B alone is counted, and the result is B,
    // A, C, D.
    std::vector<UUID> moving, staying;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (offsets.contains(i)) {
            moving.push_back(rows[i].id());
        } else {
            if (i < destination) ++insertAt;
            staying.push_back(rows[i].id());
        }
    }
    // A destination past the last row counts all staying rows, so the moved ones land at the end.
    // Offsets past the last row match nothing.
    staying.insert(staying.begin() + static_cast<std::ptrdiff_t>(std::min(insertAt, staying.size())), moving.begin(),
                   moving.end());
    return staying;
}

}  // namespace

// The offsets and the destination are positions in orderedVMs(), not in vmOrder_, which may lack
// new VMs or hold ids without a record. The saved order is rebuilt from those rows, so it gains
// the former and loses the latter.
void VMLibrary::moveVMs(const std::set<std::size_t>& offsets, std::size_t destination)
{
    setVMOrder(movedIDs(orderedVMs(), offsets, destination));
}

void VMLibrary::moveTemplates(const std::set<std::size_t>& offsets, std::size_t destination)
{
    setTemplateOrder(movedIDs(orderedTemplates(), offsets, destination));
}

// Puts the id at the front, whether or not it was listed before. Erasing first keeps it from
// standing twice. The observers hear of both steps, and at the first notice the id is absent from
// the order.
void VMLibrary::moveInVMOrder(const UUID& id)
{
    std::erase(vmOrder_, id);
    // The order was edited in place, not through setVMOrder, so the notice and the save are made
    // by hand here.
    observers_.notify(Field::vmOrder);
    saveVMOrder();
    vmOrder_.insert(vmOrder_.begin(), id);
    observers_.notify(Field::vmOrder);
    saveVMOrder();
}

// The same two steps as moveInVMOrder, on the template order and its own key.
void VMLibrary::moveInTemplateOrder(const UUID& id)
{
    std::erase(templateOrder_, id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
    templateOrder_.insert(templateOrder_.begin(), id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
}

// An id that isn't listed leaves the order as it was, but the notice and the save still happen.
void VMLibrary::removeFromVMOrder(const UUID& id)
{
    std::erase(vmOrder_, id);
    observers_.notify(Field::vmOrder);
    saveVMOrder();
}

void VMLibrary::removeFromTemplateOrder(const UUID& id)
{
    std::erase(templateOrder_, id);
    observers_.notify(Field::templateOrder);
    saveTemplateOrder();
}

// Only adds: ids of records an order lacks go in front of it, and the ids already there keep their
// places, even those without a record.
void VMLibrary::reconcileOrders()
{
    // An empty optional means the order already covers its records, so the caller skips the setter
    // and nothing is written to the defaults.
    const auto reconcile = [&](bool templates, const std::vector<UUID>& order) -> std::optional<std::vector<UUID>> {
        const std::unordered_set<UUID> known(order.begin(), order.end());
        // These point at the records held by records_, and are used up before the lambda returns,
        // ahead of either setter.
        std::vector<const LibraryRecord*> missing;
        for (const auto& record : records_)
            if (record.config.isTemplate == templates && !known.contains(record.id())) missing.push_back(&record);
        if (missing.empty()) return std::nullopt;
        std::stable_sort(missing.begin(), missing.end(), [](const LibraryRecord* a, const LibraryRecord* b) {
            return a->config.createdAt < b->config.createdAt;
        });
        std::vector<UUID> ids;
        // The ascending sort is walked backwards to give newest first; of two records with the
        // same date, the later in records_ leads. Missing records A, B and C created at 1, 3 and 2
        // before an order of X give B, C, A, X.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) ids.push_back((*it)->id());
        ids.insert(ids.end(), order.begin(), order.end());
        return ids;
    };
    if (auto ids = reconcile(false, vmOrder_)) setVMOrder(std::move(*ids));
    if (auto ids = reconcile(true, templateOrder_)) setTemplateOrder(std::move(*ids));
}

}  // namespace corvane::app

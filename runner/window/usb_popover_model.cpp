/*
 * Turns devices into checkbox rows and sends clicks back as device ids. reloadRows copies rows to
 * shown_, and rowToggled reads only shown_, so an index refers to the last reloaded list even
 * after the owner has replaced rows.
 */
#include "runner/window/usb_popover_model.h"

#include <cstdio>

namespace corvane::runner {

USBPassthroughRow makeUSBPassthroughRow(const runtime::USBPassthroughController::Device& device) {
    USBPassthroughRow row;
    row.id = device.id;
    row.title = device.displayName;
    char ids[16];
    // Zero-padded to four digits each: 0x05ac and 0x12a8 give "05ac:12a8", 10 bytes with the
    // terminator.
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(device.vendorID),
                  static_cast<unsigned>(device.productID));
    row.subtitle = ids;
    if (device.serialNumber) row.subtitle += " · " + *device.serialNumber;
    if (!device.supportsPassthrough) row.subtitle += " · Isochronous endpoints are not supported";
    row.isOn = device.isAttached;
    row.isEnabled = device.supportsPassthrough;
    return row;
}

std::vector<USBPassthroughRow> makeUSBPassthroughRows(
    const std::vector<runtime::USBPassthroughController::Device>& devices) {
    std::vector<USBPassthroughRow> rows;
    rows.reserve(devices.size());
    for (const auto& device : devices) rows.push_back(makeUSBPassthroughRow(device));
    return rows;
}

void USBPopoverModel::reloadRows() {
    // Copied before onReload, so the callback already reads the new rows.
    shown_ = rows;
    if (onReload) onReload();
}

void USBPopoverModel::rowToggled(long index) {
    // The index is the drawn row's: a stale or forged one is dropped.
    if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return;
    const USBPassthroughRow& row = shown_[static_cast<std::size_t>(index)];
    if (!row.isEnabled) return;
    // The id goes by value and stays valid if the callback reloads the rows.
    if (onToggle) onToggle(row.id);
}

}  // namespace corvane::runner

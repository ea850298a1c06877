/*
 * Checks how USB devices become popover rows and how the popover model shows them and reports
 * clicks. The devices come mostly from one helper; the row functions turn them into rows, and two
 * of the tests put such rows into a model. There, reloadRows() is called after the rows are
 * assigned and before anything shown or clicked is checked.
 */
#include "runner/window/usb_popover_model.h"

#include <gtest/gtest.h>

namespace corvane::runner {
namespace {

using Device = runtime::USBPassthroughController::Device;

// Vendor, product and name are fixed, so the subtitles expected in the table below all start with
// "05ac:12a8" and only the serial and the two flags change them.
Device device(std::uint64_t id, std::optional<std::string> serial, bool supports, bool attached) {
    Device d;
    d.id = id;
    d.vendorID = 0x05ac;
    d.productID = 0x12a8;
    d.serialNumber = std::move(serial);
    d.displayName = "iPhone";
    d.supportsPassthrough = supports;
    d.isAttached = attached;
    return d;
}

TEST(USBPopover, RowsFromDevices) {
    struct Case {
        Device device;
        std::string subtitle;
        bool isOn, isEnabled;
    };
    // isOn follows the attached flag and isEnabled the support flag. A missing serial leaves no
    // empty part between the separators: device 3 has two parts, device 4 has three.
    const std::vector<Case> cases{
        {device(1, "ABC", true, false), "05ac:12a8 · ABC", false, true},
        {device(2, std::nullopt, true, true), "05ac:12a8", true, true},
        {device(3, std::nullopt, false, false), "05ac:12a8 · Isochronous endpoints are not supported", false, false},
        {device(4, "X1", false, false), "05ac:12a8 · X1 · Isochronous endpoints are not supported", false, false},
    };
    for (const auto& c : cases) {
        const auto row = makeUSBPassthroughRow(c.device);
        EXPECT_EQ(row.id, c.device.id);
        EXPECT_EQ(row.title, "iPhone");
        EXPECT_EQ(row.subtitle, c.subtitle);
        EXPECT_EQ(row.isOn, c.isOn);
        EXPECT_EQ(row.isEnabled, c.isEnabled);
        EXPECT_EQ(row.titleColour(), c.isEnabled ? NamedColour::label : NamedColour::tertiaryLabel);
        EXPECT_EQ(row.subtitleColour(), c.isEnabled ? NamedColour::secondaryLabel : NamedColour::tertiaryLabel);
    }
    Device small;
    small.vendorID = 0x1;
    small.productID = 0xabcd;
    EXPECT_EQ(makeUSBPassthroughRow(small).subtitle, "0001:abcd");  // four lower-case digits each
    EXPECT_EQ(makeUSBPassthroughRows({cases[0].device, cases[1].device}).size(), 2u);
}

TEST(USBPopover, NoDevicesShowsTheEmptyText) {
    USBPopoverModel popover;
    int reloads = 0;
    popover.onReload = [&] { ++reloads; };
    popover.reloadRows();
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(popover.emptyLabelHidden());
    EXPECT_STREQ(USBPopoverModel::emptyText, "No USB devices detected");
    // Rows are assigned straight to the field, so the label and shownRows() are checked only after
    // another reloadRows().
    popover.rows = makeUSBPassthroughRows({device(1, std::nullopt, true, false)});
    popover.reloadRows();
    EXPECT_TRUE(popover.emptyLabelHidden());
    EXPECT_EQ(popover.shownRows(), popover.rows);
}

TEST(USBPopover, OnlyEnabledRowsInRangeToggle) {
    USBPopoverModel popover;
    // The ids differ from the row indexes, so a callback given the index instead of the id would
    // fail. The middle row is disabled because its device lacks support.
    popover.rows = makeUSBPassthroughRows({device(10, std::nullopt, true, false), device(11, std::nullopt, false, false),
                                           device(12, "S", true, true)});
    popover.reloadRows();
    std::vector<std::uint64_t> toggled;
    popover.onToggle = [&](std::uint64_t id) { toggled.push_back(id); };
    // Index 1 is in range but disabled; -1 and 3 lie just outside the three rows.
    const std::vector<std::pair<long, std::optional<std::uint64_t>>> cases{
        {-1, std::nullopt}, {0, 10}, {1, std::nullopt}, {2, 12}, {3, std::nullopt}, {1000, std::nullopt}};
    for (const auto& [index, expected] : cases) {
        toggled.clear();
        popover.rowToggled(index);
        EXPECT_EQ(toggled, expected ? std::vector<std::uint64_t>{*expected} : std::vector<std::uint64_t>{}) << index;
    }
    // The popover never flips its rows itself: the owner sends new ones.
    EXPECT_FALSE(popover.rows[0].isOn);
    // Row 0 is enabled, so the click is not dropped for being disabled or out of range. No
    // expectation follows: the test passes if the call returns.
    USBPopoverModel orphan;  // no owner: a click does nothing
    orphan.rows = popover.rows;
    orphan.reloadRows();
    orphan.rowToggled(0);
}

}  // namespace
}  // namespace corvane::runner

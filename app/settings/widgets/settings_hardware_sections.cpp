// The Storage and Network sections: disks, images and the optical drive;
// adapters with their live link controls, and host port forwarding.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "app/settings/widgets/settings_view.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/vz/configuration.h"

namespace corvane::app {

using namespace settings_view;

namespace {

// Title and object name are the same text, so a caller whose title varies or repeats sets an
// object name of its own afterwards, as the boot disk's resize button does. The font is sized by
// the text scale in force when the button is made.
QPushButton* smallButton(const char* title, QWidget* parent, std::string_view symbol = {})
{
    auto* button = new QPushButton(parent);
    button->setObjectName(title);
    button->setText(title);
    if (!symbol.empty()) button->setIcon(tintedSymbol(symbol, parent));
    button->setFont(qtFont(TextStyle::caption, currentTextScale()));
    return button;
}

// Turns an enum list into picker labels in the same order, so that a row number in the picker is
// also an index into the list.
template <class T>
std::vector<std::string> labelsOf(const std::vector<T>& values, std::string_view (*label)(T))
{
    std::vector<std::string> labels;
    for (const auto value : values) labels.emplace_back(label(value));
    return labels;
}

// The picker row for a stored value. A value that isn't in the list gives row 0, so the picker
// then shows the first entry; the configuration itself stays as it is until the user picks
// something.
template <class T>
int indexOf(const std::vector<T>& values, T value)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == value) return static_cast<int>(i);
    return 0;
}

// The order of these lists is the order of the picker rows, and the handlers index them with the
// row chosen. Reordering a list is fine, but building a picker from a different one would store
// the wrong value.
const std::vector<DiskCachingPolicy> kCaching{DiskCachingPolicy::automatic, DiskCachingPolicy::cached,
                                              DiskCachingPolicy::uncached};
const std::vector<DiskSynchronizationPolicy> kSync{DiskSynchronizationPolicy::full, DiskSynchronizationPolicy::fsync,
                                                   DiskSynchronizationPolicy::none};
const std::vector<StorageBus> kBuses{StorageBus::virtio, StorageBus::nvme, StorageBus::usb};
const std::vector<NICConfig::Mode> kModes{NICConfig::Mode::nat, NICConfig::Mode::bridged, NICConfig::Mode::vmnet};

}  // namespace

// ---- Storage -----------------------------------------------------------------------------------

void VMSettingsView::diskPolicyPickers(QVBoxLayout* rows, DiskCachingPolicy caching, DiskSynchronizationPolicy sync,
                                       std::function<void(VMConfig&, DiskCachingPolicy)> storeCaching,
                                       std::function<void(VMConfig&, DiskSynchronizationPolicy)> storeSync,
                                       QWidget* parent)
{
    // Laid out in the rows' own layout, without widgets of their own: the
    // form repeats this block for every disk.
    auto* column = new QVBoxLayout;
    // The rows' layout does the spacing, so the nested layouts add no margins of their own.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    line->addWidget(textLabel("Caching", TextStyle::body, ui::NamedColour::label, parent));
    auto* cachingPicker = new QComboBox(parent);
    cachingPicker->setObjectName("Caching");
    for (const auto& label : labelsOf(kCaching, cachingLabel)) cachingPicker->addItem(qs(label));
    cachingPicker->setCurrentIndex(indexOf(kCaching, caching));
    // `activated` is emitted for a choice by the user and not for setCurrentIndex, so filling the
    // picker never writes to the draft. The store function is captured by copy because the handler
    // outlives this call.
    QObject::connect(cachingPicker, &QComboBox::activated, this, [this, storeCaching](int index) {
        sheet_.edit([&](VMConfig& c) { storeCaching(c, kCaching[static_cast<std::size_t>(index)]); });
    });
    line->addWidget(cachingPicker);
    line->addSpacing(10);
    line->addWidget(textLabel("Synchronization", TextStyle::body, ui::NamedColour::label, parent));
    auto* syncPicker = new QComboBox(parent);
    syncPicker->setObjectName("Synchronization");
    for (const auto& label : labelsOf(kSync, synchronizationLabel)) syncPicker->addItem(qs(label));
    syncPicker->setCurrentIndex(indexOf(kSync, sync));
    QObject::connect(syncPicker, &QComboBox::activated, this, [this, storeSync](int index) {
        sheet_.edit([&](VMConfig& c) { storeSync(c, kSync[static_cast<std::size_t>(index)]); });
    });
    line->addWidget(syncPicker);
    line->addStretch(1);
    column->addLayout(line);
    if (caching == DiskCachingPolicy::cached)
        column->addWidget(notice(kCachedWarning, false, parent, "exclamationmark.triangle", TextStyle::caption2));
    // The explanation and the note in one label while they share their
    // colour: one text to measure per disk, not two.
    if (sync == DiskSynchronizationPolicy::none) {
        // The red explanation needs a label to itself here, since a label made by caption takes
        // one colour for its whole text.
        column->addWidget(caption(synchronizationExplanation(sync), parent, ui::NamedColour::systemRed));
        column->addWidget(caption(kDiskPolicyNote, parent));
    } else {
        column->addWidget(
            caption(std::string(synchronizationExplanation(sync)) + "\n" + std::string(kDiskPolicyNote), parent));
    }
    // From here on `rows` owns the column. The controls in it are children of `parent`, which has
    // to be the widget that `rows` lays out.
    rows->addLayout(column);
}

// Builds the section from `shown`, a configuration that may be gone by the time a button is
// clicked. The handlers therefore keep copies, ids or positions, never references into it, and
// write through the sheet's edit or one of its actions.
void VMSettingsView::storageSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    // When set, this is the reason why disks can't be changed right now. It turns off converting,
    // resizing, removing and adding; the reason is shown once below the disks. Policies, bus and
    // images stay editable.
    const auto guard = sheet_.diskEditBlockReason();
    const auto state = sheet_.state();

    auto boot = group("Boot Disk", sections, parent);
    {
        // row() makes the holder widget and hands its layout back through `line`.
        QHBoxLayout* line = nullptr;
        auto* holder = row(boot.box, &line, 8);
        holder->setObjectName("BootDisk");
        line->addWidget(symbolOf("internaldrive.fill", 18, ui::NamedColour::label, holder));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(bootDiskRowName(shown), TextStyle::callout, ui::NamedColour::label, holder, false,
                                     FontWeight::medium));
        auto* summary = textLabel(bootDiskSummary(shown), TextStyle::caption, ui::NamedColour::secondaryLabel, holder);
        summary->setObjectName("BootDiskSummary");
        texts->addWidget(summary);
        // The stretch gives the texts all spare width, which keeps the buttons at the right edge.
        line->addLayout(texts, 1);
        if (shown.diskFormat == DiskFormat::raw) {
            auto* convert = smallButton("Convert to ASIF…", holder);
            convert->setEnabled(!guard);
            convert->setToolTip("Raw disks can't be linked-cloned or shrunk. Conversion rewrites the disk and needs its "
                                "full size in free space.");
            QObject::connect(convert, &QPushButton::clicked, this, [this] { sheet_.requestBootDiskConversion(); });
            line->addWidget(convert);
        }
        // Other VMs in the library that read this boot disk block resizing it even while the VM
        // itself could be edited. The tooltip gets the count so that it can say why. Additional
        // disks have no such check.
        const int readers = sheet_.bootDiskReaderCount();
        // An ASIF disk can be made smaller as well as larger, any other format only larger, and
        // the title says which. The object name is set separately because the title changes with
        // the format.
        auto* resize = smallButton(shown.diskFormat == DiskFormat::asif ? "Resize…" : "Expand…", holder);
        resize->setObjectName("ResizeBootDisk");
        resize->setEnabled(!guard && readers == 0);
        resize->setToolTip(qs(bootDiskResizeHelp(readers)));
        QObject::connect(resize, &QPushButton::clicked, this, [this, resize] {
            // Set before the call below, which raises the popover flag, so that the button to
            // attach the popover to is known by the time it is shown.
            resizeAnchor_ = resize;
            sheet_.beginBootDiskResize();
        });
        line->addWidget(resize);
        auto* bus = new QComboBox(holder);
        bus->setObjectName("BootDiskBus");
        bus->setFixedWidth(100);
        // Each item carries the string that the configuration stores, so the handler needs no
        // table. Any stored value other than "nvme" is shown as Virtio and left alone until the
        // user chooses.
        bus->addItem("Virtio", "virtio");
        bus->addItem("NVMe", "nvme");
        bus->setCurrentIndex(shown.bootDiskBus == "nvme" ? 1 : 0);
        QObject::connect(bus, &QComboBox::activated, this, [this, bus](int index) {
            const std::string value = bus->itemData(index).toString().toStdString();
            sheet_.edit([&](VMConfig& c) { c.bootDiskBus = value; });
        });
        line->addWidget(bus);
        boot.rows->addWidget(holder);
    }
    // The boot disk keeps its policies in fields of the configuration itself, so these writers
    // need no look-up; the additional disks below go through their position.
    diskPolicyPickers(
        boot.rows, shown.bootDiskCachingPolicy, shown.bootDiskSynchronizationPolicy,
        [](VMConfig& c, DiskCachingPolicy p) { c.bootDiskCachingPolicy = p; },
        [](VMConfig& c, DiskSynchronizationPolicy p) { c.bootDiskSynchronizationPolicy = p; }, boot.box);

    auto disks = group("Additional Disks", sections, parent);
    // The policy writers find a disk again by its position, while the buttons take the disk itself
    // or its file name.
    for (std::size_t position = 0; position < shown.additionalDisks.size(); ++position) {
        const auto& disk = shown.additionalDisks[position];
        // The disk's row in the rows' layout, without a widget of its own.
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        // The controls become children of the group box, because a plain layout can't own widgets.
        QWidget* holder = disks.box;
        line->addWidget(symbolOf("internaldrive", 18, ui::NamedColour::label, holder));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(disk.fileName, TextStyle::callout, ui::NamedColour::label, holder));
        texts->addWidget(textLabel(diskSummary(disk), TextStyle::caption, ui::NamedColour::secondaryLabel, holder));
        line->addLayout(texts, 1);
        if (disk.format == DiskFormat::raw) {
            auto* convert = smallButton("Convert to ASIF…", holder);
            convert->setEnabled(!guard);
            QObject::connect(convert, &QPushButton::clicked, this,
                             [this, name = disk.fileName] { sheet_.requestDiskConversion(name); });
            line->addWidget(convert);
        }
        auto* resize = smallButton(disk.format == DiskFormat::asif ? "Resize…" : "Expand…", holder);
        resize->setEnabled(!guard);
        // Captures the whole disk by copy: the sheet gets the disk as it was shown when the button
        // was made.
        QObject::connect(resize, &QPushButton::clicked, this, [this, disk, resize] {
            resizeAnchor_ = resize;
            sheet_.beginDiskResize(disk);
        });
        line->addWidget(resize);
        auto* remove = removeButton("Remove Disk", holder);
        remove->setEnabled(!guard);
        QObject::connect(remove, &QToolButton::clicked, this, [this, disk] { sheet_.requestDiskRemoval(disk); });
        line->addWidget(remove);
        disks.rows->addLayout(line);
        diskPolicyPickers(
            disks.rows, disk.cachingPolicy, disk.synchronizationPolicy,
            [position](VMConfig& c, DiskCachingPolicy p) {
                // The draft may have fewer disks by the time a policy is picked, since it follows
                // the library. The check then drops the write instead of reaching past the end.
                if (position < c.additionalDisks.size()) c.additionalDisks[position].cachingPolicy = p;
            },
            [position](VMConfig& c, DiskSynchronizationPolicy p) {
                if (position < c.additionalDisks.size()) c.additionalDisks[position].synchronizationPolicy = p;
            },
            disks.box);
    }
    auto* addDisk = new QPushButton(tintedSymbol("plus.circle", parent), "Add Disk…", disks.box);
    addDisk->setObjectName("AddDisk");
    addDisk->setEnabled(!guard);
    QObject::connect(addDisk, &QPushButton::clicked, this, [this] { sheet_.openAddDiskSheet(); });
    disks.rows->addWidget(addDisk, 0, Qt::AlignLeft);
    // One sentence under the list explains all the disabled buttons of both disk groups.
    if (guard) {
        auto* reason = caption(*guard, disks.box, ui::NamedColour::secondaryLabel, TextStyle::caption);
        reason->setObjectName("DiskGuard");
        disks.rows->addWidget(reason);
    }

    auto images = group("Disk Images", sections, parent);
    // Images are found again by their id, so removing one doesn't redirect the controls of the
    // others.
    for (const auto& image : shown.storageImages) {
        auto* block = new QWidget(images.box);
        block->setObjectName("StorageImage");
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 2, 0, 2);
        column->setSpacing(8);
        QHBoxLayout* line = nullptr;
        auto* header = row(block, &line, 8);
        line->addWidget(symbolOf(storageImageSymbol(image.path), 18, ui::NamedColour::label, header));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(textLabel(std::filesystem::path(image.path).filename().string(), TextStyle::callout,
                                     ui::NamedColour::label, header));
        auto* full = textLabel(image.path, TextStyle::caption, ui::NamedColour::secondaryLabel, header);
        full->setToolTip(qs(image.path));
        texts->addWidget(full);
        line->addLayout(texts, 1);
        // Offered only when both the image and the VM's present state allow a hot attach. The
        // button acts at once on the running VM and doesn't wait for Save.
        if (showsAttachNow(image, state)) {
            auto* now = smallButton("Attach Now", header);
            now->setToolTip("Hot-attach to the running VM as a USB mass-storage device, without a restart.");
            QObject::connect(now, &QPushButton::clicked, this, [this, image] { sheet_.attachImageNow(image); });
            line->addWidget(now);
        }
        auto* remove = removeButton("Remove Image", header);
        // Removes by id from whatever the draft holds at the click. If the image has gone already,
        // nothing matches and the list stays as it is.
        QObject::connect(remove, &QToolButton::clicked, this, [this, id = image.id] {
            sheet_.edit([&](VMConfig& c) {
                std::erase_if(c.storageImages, [&](const StorageImageAttachment& i) { return i.id == id; });
            });
        });
        line->addWidget(remove);
        column->addWidget(header);
        // Reuses `line`, which from here on is the layout of the options row and no longer that of
        // the header.
        auto* options = row(block, &line, 10);
        line->addWidget(textLabel("Bus", TextStyle::body, ui::NamedColour::label, options));
        auto* bus = new QComboBox(options);
        bus->setObjectName("ImageBus");
        bus->setFixedWidth(160);
        for (const auto& label : labelsOf(kBuses, storageBusLabel)) bus->addItem(qs(label));
        bus->setCurrentIndex(indexOf(kBuses, image.bus));
        // Applies a change to the image with this id, looked up in the draft at the time of the
        // edit; without a match nothing changes. It is copied into both handlers below, because
        // this local is gone when they run.
        auto editImage = [this, id = image.id](std::function<void(StorageImageAttachment&)> change) {
            sheet_.edit([&](VMConfig& c) {
                for (auto& i : c.storageImages)
                    if (i.id == id) change(i);
            });
        };
        QObject::connect(bus, &QComboBox::activated, this, [editImage](int index) {
            editImage([&](StorageImageAttachment& i) { i.bus = kBuses[static_cast<std::size_t>(index)]; });
        });
        line->addWidget(bus);
        auto* readOnly = new QCheckBox("Read-Only", options);
        readOnly->setObjectName("ImageReadOnly");
        readOnly->setChecked(image.readOnly);
        // Connected after setChecked on purpose: `toggled` is emitted for changes made by code
        // too, and connecting first would turn building the form into an edit.
        QObject::connect(readOnly, &QCheckBox::toggled, this,
                         [editImage](bool on) { editImage([&](StorageImageAttachment& i) { i.readOnly = on; }); });
        line->addWidget(readOnly);
        line->addStretch(1);
        column->addWidget(options);
        images.rows->addWidget(block);
    }
    auto* addImage = new QPushButton(tintedSymbol("plus.circle", parent), "Add Image…", images.box);
    addImage->setObjectName("AddImage");
    QObject::connect(addImage, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so the button does nothing while no panel has
        // been set.
        if (sheet_.showImagePanel) sheet_.showImagePanel();
    });
    images.rows->addWidget(addImage, 0, Qt::AlignLeft);
    auto* runtimeAttach = toggle(images.rows, "Allow Attaching USB Images While Running", "",
                                 shown.guestTools.allowRuntimeUSBAttach,
                                 [](VMConfig& c, bool on) { c.guestTools.allowRuntimeUSBAttach = on; });
    // The choice depends on guest tools. With them off the box is greyed but still shows the
    // stored value, which is kept for when they are turned on again.
    runtimeAttach->setEnabled(shown.guestTools.enabled);
    images.rows->addWidget(caption(
        "Attached at the next start; USB images can also be attached while running. Raw images only, no .dmg.", images.box));

    auto optical = group("Optical Drive (ISO)", sections, parent);
    // There is one optical drive, so the group shows either the button to attach an ISO or the
    // attached one with its Detach button.
    if (!shown.installerPath) {
        auto* attach = new QPushButton(tintedSymbol("plus.circle", parent), "Attach ISO…", optical.box);
        attach->setObjectName("AttachISO");
        QObject::connect(attach, &QPushButton::clicked, this, [this] {
            if (sheet_.showISOPanel) sheet_.showISOPanel();
        });
        optical.rows->addWidget(attach, 0, Qt::AlignLeft);
    } else {
        QHBoxLayout* line = nullptr;
        auto* holder = row(optical.box, &line, 8);
        holder->setObjectName("InstallerImage");
        line->addWidget(symbolOf("opticaldisc.fill", 18, ui::NamedColour::accent, holder), 0, Qt::AlignTop);
        line->addWidget(textLabel(*shown.installerPath, TextStyle::callout, ui::NamedColour::label, holder, true), 1);
        auto* detach = smallButton("Detach", holder, "eject.fill");
        // Detaching goes through the sheet's own action and not through edit, like the other drive
        // and disk actions.
        QObject::connect(detach, &QPushButton::clicked, this, [this] { sheet_.detachISO(); });
        line->addWidget(detach, 0, Qt::AlignTop);
        optical.rows->addWidget(holder);
    }
}

// ---- Network -----------------------------------------------------------------------------------

void VMSettingsView::macAddressRow(QVBoxLayout* rows, const std::string& mac,
                                   std::function<void(VMConfig&, const std::string&)> store, QWidget* parent)
{
    // One row for the primary interface and for the additional ones alike; `store` decides which
    // address of the configuration is written. An invalid address isn't held back: it goes into
    // the draft as typed and the warning sign appears next to it.
    QHBoxLayout* line = nullptr;
    auto* holder = row(parent, &line, 6);
    holder->setObjectName("MACRow");
    line->addWidget(textLabel("MAC Address", TextStyle::body, ui::NamedColour::label, holder));
    line->addStretch(1);
    auto* field = new QLineEdit(qs(mac), holder);
    field->setObjectName("MACAddress");
    field->setPlaceholderText("MAC Address");
    field->setFont(qtFont(TextStyle::callout, currentTextScale(), std::nullopt, false, true));
    field->setMinimumWidth(160);
    line->addWidget(field);
    auto* warning = symbolOf("exclamationmark.triangle.fill", 14, ui::NamedColour::systemOrange, holder);
    warning->setObjectName("MACWarning");
    warning->setToolTip(qs(kInvalidMACTooltip));
    // The sign is always created and only shown or hidden, so that typing doesn't have to rebuild
    // the row.
    warning->setVisible(!isValidMACAddress(mac));
    line->addWidget(warning);
    // The writer also updates the sign, which keeps it in step with each text that is stored.
    // Field and sign are children of the same holder, so they go away together.
    bindText(field, [store, warning](VMConfig& c, const std::string& text) {
        store(c, text);
        warning->setVisible(!isValidMACAddress(text));
    });
    auto* dice = new QToolButton(holder);
    dice->setObjectName("RandomMAC");
    dice->setAutoRaise(true);
    dice->setIcon(tintedSymbol("dice", holder));
    dice->setToolTip("Generate a random locally-administered MAC address");
    QObject::connect(dice, &QToolButton::clicked, this, [this, store] {
        // Generated once before the edit, so the change function itself only copies a finished
        // value.
        const std::string fresh = randomMACAddressText();
        sheet_.edit([&](VMConfig& c) { store(c, fresh); });
    });
    line->addWidget(dice);
    rows->addWidget(holder);
}

// Shared by the primary interface and the additional ones, which differ only in the three store
// functions. The rows below the mode picker depend on the mode: bridged adds the host interface,
// vmnet the custom network, and NAT adds nothing.
void VMSettingsView::modeRows(QVBoxLayout* rows, NICConfig::Mode mode, const std::optional<std::string>& interface,
                              const std::optional<UUID>& network, std::function<void(VMConfig&, NICConfig::Mode)> storeMode,
                              std::function<void(VMConfig&, std::optional<std::string>)> storeInterface,
                              std::function<void(VMConfig&, std::optional<UUID>)> storeNetwork, QWidget* parent)
{
    auto* modePicker = picker(rows, "Mode", labelsOf(kModes, networkModeLabel), indexOf(kModes, mode),
                              [this, storeMode](int index) {
                                  sheet_.edit([&](VMConfig& c) { storeMode(c, kModes[static_cast<std::size_t>(index)]); });
                              });
    modePicker->setObjectName("NetworkMode");
    if (mode == NICConfig::Mode::bridged) {
        // Made with a handler that does nothing, since the real one needs the finished picker to
        // read the item's data; it is connected further down.
        auto* hostInterface = picker(rows, "Host Interface", {"Default"}, 0, [](int) {});
        hostInterface->setObjectName("HostInterface");
        // The default entry carries a null string, which reads back as empty text and is stored as
        // no interface at all.
        hostInterface->setItemData(0, QString());
        // Shows the display name, or the identifier when there is none, and always stores the
        // identifier, which is what the configuration is matched by.
        for (const auto& candidate : vz::bridgedNetworkInterfaces())
            hostInterface->addItem(qs(candidate.localizedDisplayName.empty() ? candidate.identifier
                                                                             : candidate.localizedDisplayName),
                                   qs(candidate.identifier));
        // findData gives -1 for an interface this host doesn't have now, for example an unplugged
        // adapter. The picker is then blank instead of claiming Default, and the stored name stays
        // until the user chooses another.
        hostInterface->setCurrentIndex(interface ? hostInterface->findData(qs(*interface)) : 0);
        // Takes off the handler picker() connected, so that only the one below reacts to a choice.
        QObject::disconnect(hostInterface, &QComboBox::activated, nullptr, nullptr);
        QObject::connect(hostInterface, &QComboBox::activated, this, [this, hostInterface, storeInterface](int index) {
            const std::string value = hostInterface->itemData(index).toString().toStdString();
            sheet_.edit([&](VMConfig& c) { storeInterface(c, value.empty() ? std::nullopt : std::optional(value)); });
        });
    } else if (mode == NICConfig::Mode::vmnet) {
        const auto& networks = library_.customNetworks();
        // "Choose…" takes row 0, so network i sits in row i + 1. With two networks and the second
        // one selected, `current` becomes 2, and ids[2] below is that network's id.
        std::vector<std::string> labels{"Choose…"};
        for (const auto& candidate : networks) labels.push_back(customNetworkLabel(candidate));
        int current = 0;
        for (std::size_t i = 0; i < networks.size(); ++i)
            if (network && networks[i].id == *network) current = static_cast<int>(i + 1);
        // Runs parallel to the labels, with no network in row 0. The handler keeps its own copy,
        // so a row still means the network it was labelled with if the library's list changes
        // while the form is up.
        std::vector<std::optional<UUID>> ids{std::nullopt};
        for (const auto& candidate : networks) ids.emplace_back(candidate.id);
        auto* custom = picker(rows, "Custom Network", labels, current, [this, ids, storeNetwork](int index) {
            sheet_.edit([&](VMConfig& c) { storeNetwork(c, ids[static_cast<std::size_t>(index)]); });
        });
        custom->setObjectName("CustomNetwork");
        // The chosen network is no longer in the library. A blank picker sets this apart from row
        // 0, which would look as if none had been chosen.
        if (network && current == 0) custom->setCurrentIndex(-1);
        // With no custom network to choose from the footnote turns orange, since the mode can't be
        // completed until one exists.
        rows->addWidget(caption(customNetworkFootnote(!networks.empty()), parent,
                                networks.empty() ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel));
    }
}

// Controls that act on the running VM at once, outside the draft and Save. Index 0 is the primary
// interface and n + 1 is additionalNICs[n], the numbering the sheet sends to the service. A VM
// that isn't live gets no controls.
void VMSettingsView::liveControls(QVBoxLayout* rows, std::int64_t index, QWidget* parent)
{
    if (!isLiveState(sheet_.state())) return;
    auto* block = new QWidget(parent);
    block->setObjectName("LiveControls");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    QHBoxLayout* line = nullptr;
    auto* controls = row(block, &line, 10);
    const bool connected = sheet_.nicConnected(index);
    auto* link = new QCheckBox("Connected", controls);
    link->setObjectName("Connected");
    link->setChecked(connected);
    // One change at a time for the whole VM: while any adapter is busy, the controls of every
    // adapter are off. The sheet would ignore a second request in any case.
    link->setEnabled(!sheet_.busyNICIndex);
    // Only plugs or unplugs, hence the false at the end. It is connected after setChecked, because
    // `toggled` would otherwise send a request while the form is being built.
    QObject::connect(link, &QCheckBox::toggled, this, [this, index](bool on) { sheet_.setNICConnection(index, on, false); });
    line->addWidget(link);
    // An empty busy index equals no number, so the text appears only beside the adapter that is
    // changing.
    if (sheet_.busyNICIndex == index)
        line->addWidget(textLabel("Changing…", TextStyle::caption, ui::NamedColour::secondaryLabel, controls));
    line->addStretch(1);
    auto* reconnect = smallButton("Reconnect", controls);
    reconnect->setToolTip("Re-attach using the network selected below, without restarting the VM.");
    reconnect->setEnabled(!sheet_.busyNICIndex);
    // With the last argument true the adapter is detached first and then attached to the network
    // chosen in the draft, even if that choice hasn't been saved.
    QObject::connect(reconnect, &QPushButton::clicked, this, [this, index] { sheet_.setNICConnection(index, true, true); });
    line->addWidget(reconnect);
    column->addWidget(controls);
    // The sheet keeps one error for all adapters, so it shows up in each block of live controls,
    // in place of the caption about the link.
    if (sheet_.nicError) {
        auto* error = caption(*sheet_.nicError, block, ui::NamedColour::systemRed);
        error->setObjectName("NICError");
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(error);
    } else {
        column->addWidget(caption(connected ? kConnectedCaption : kUnpluggedCaption, block));
    }
    rows->addWidget(block);
}

// The primary interface lives in fields of the configuration itself and the additional ones in a
// list. Both use the same row builders and differ in the writers passed in and in the live index.
void VMSettingsView::networkSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    auto primary = group("Primary Interface", sections, parent);
    liveControls(primary.rows, 0, primary.box);
    macAddressRow(primary.rows, shown.macAddress, [](VMConfig& c, const std::string& text) { c.macAddress = text; },
                  primary.box);
    // The primary mode is written through setPrimaryNetworkMode, while the interface and the
    // network are plain assignments.
    modeRows(
        primary.rows, shown.primaryNetworkMode, shown.bridgedInterface, shown.primaryNetworkID,
        [](VMConfig& c, NICConfig::Mode mode) { setPrimaryNetworkMode(c, mode); },
        [](VMConfig& c, std::optional<std::string> interface) { c.bridgedInterface = std::move(interface); },
        [](VMConfig& c, std::optional<UUID> network) { c.primaryNetworkID = network; }, primary.box);

    auto extra = group("Additional Interfaces", sections, parent);
    for (std::size_t position = 0; position < shown.additionalNICs.size(); ++position) {
        const auto& nic = shown.additionalNICs[position];
        auto* block = new QWidget(extra.box);
        // Named after its title, so each adapter's block can be found by itself even though the
        // controls inside carry the same names.
        block->setObjectName(qs(adapterTitle(position)));
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(8);
        QHBoxLayout* line = nullptr;
        auto* header = row(block, &line, 6);
        line->addWidget(symbolOf("network.badge.shield.half.filled", 16, ui::NamedColour::label, header));
        line->addWidget(textLabel(adapterTitle(position), TextStyle::headline, ui::NamedColour::label, header), 1);
        auto* remove = removeButton("Remove Network Adapter", header);
        QObject::connect(remove, &QToolButton::clicked, this, [this, position] { sheet_.removeNetworkAdapter(position); });
        line->addWidget(remove);
        column->addWidget(header);
        // Shifted by one because 0 is the primary interface: the first additional adapter, at
        // position 0, is live index 1.
        liveControls(column, static_cast<std::int64_t>(position + 1), block);
        // Looks the adapter up anew for each write and gives null when the draft no longer has
        // that position; the writers below then do nothing. No pointer may be kept between writes,
        // as every edit works on a fresh copy of the configuration.
        auto at = [position](VMConfig& c) -> NICConfig* {
            return position < c.additionalNICs.size() ? &c.additionalNICs[position] : nullptr;
        };
        macAddressRow(column, nic.macAddress, [at](VMConfig& c, const std::string& text) {
            if (auto* n = at(c)) n->macAddress = text;
        }, block);
        modeRows(
            column, nic.mode, nic.bridgedInterface, nic.networkID,
            [at](VMConfig& c, NICConfig::Mode mode) {
                if (auto* n = at(c)) n->mode = mode;
            },
            [at](VMConfig& c, std::optional<std::string> interface) {
                if (auto* n = at(c)) n->bridgedInterface = std::move(interface);
            },
            [at](VMConfig& c, std::optional<UUID> network) {
                if (auto* n = at(c)) n->networkID = network;
            },
            block);
        extra.rows->addWidget(block);
    }
    auto* add = new QPushButton(tintedSymbol("plus.circle", parent), "Add Interface", extra.box);
    add->setObjectName("AddInterface");
    // Adding goes through the sheet and not through a plain edit, because a new adapter needs a
    // MAC address of its own.
    QObject::connect(add, &QPushButton::clicked, this, [this] { sheet_.addNetworkAdapter(); });
    extra.rows->addWidget(add, 0, Qt::AlignLeft);
    extra.rows->addWidget(caption("Up to 4 adapters per VM. For a VLAN, bridge to a VLAN interface from the Networks section.",
                                  extra.box));
    forwardsGroup(sections, parent);
}

// Builds one block per forward in the draft and then the row for a new one. Unlike the other
// groups it reads the sheet's draft itself, because its summaries, notices and Add button have to
// follow the text as it is typed.
void VMSettingsView::forwardsGroup(QVBoxLayout* sections, QWidget* parent)
{
    auto forwards = group("Host Port Forwarding", sections, parent);
    const auto& draft = sheet_.draftConfig();
    if (draft && draft->portForwards.empty())
        forwards.rows->addWidget(caption("No host-to-guest forwards configured.", forwards.box,
                                         ui::NamedColour::secondaryLabel, TextStyle::caption));
    if (draft)
        for (const auto& forward : draft->portForwards) {
            // Wraps a change to one forward into a change to the whole configuration, finding the
            // forward by id. Positions wouldn't do, since the forwards above it can be removed
            // while this block exists.
            auto edit = [id = forward.id](std::function<void(PortForwardConfig&)> change) {
                return [id, change](VMConfig& c) {
                    for (auto& f : c.portForwards)
                        if (f.id == id) change(f);
                };
            };
            auto* block = new QWidget(forwards.box);
            block->setObjectName("Forward");
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 4, 0, 4);
            column->setSpacing(8);
            QHBoxLayout* line = nullptr;
            auto* fields = row(block, &line, 10);
            auto* enabled = new QCheckBox(fields);
            enabled->setObjectName("ForwardEnabled");
            enabled->setChecked(forward.enabled);
            // The check box is set before this is connected, so showing a stored forward doesn't
            // count as an edit.
            QObject::connect(enabled, &QCheckBox::toggled, this, [this, edit](bool on) {
                sheet_.edit(edit([&](PortForwardConfig& f) { f.enabled = on; }));
            });
            line->addWidget(enabled);
            auto* name = new QLineEdit(qs(forward.name.value_or("")), fields);
            name->setObjectName("ForwardName");
            name->setPlaceholderText("Name");
            name->setMinimumWidth(120);
            // A name that is blank after trimming is stored as no name. Any other text is kept
            // just as typed: " SSH " keeps its spaces, while a name of spaces only becomes none.
            bindText(name, [id = forward.id](VMConfig& c, const std::string& text) {
                for (auto& f : c.portForwards)
                    if (f.id == id) f.name = trimmedHostText(text).empty() ? std::nullopt : std::optional(text);
            });
            line->addWidget(name, 1);
            auto* host = new QLineEdit(qs(forward.hostAddress), fields);
            host->setObjectName("ForwardHost");
            host->setPlaceholderText("Host");
            host->setMinimumWidth(120);
            bindText(host, [id = forward.id](VMConfig& c, const std::string& text) {
                for (auto& f : c.portForwards)
                    if (f.id == id) f.hostAddress = text;
            });
            line->addWidget(host, 1);
            // Builds the host and the guest port field alike; the pointer to member says which of
            // the two the text is written to. The `edit` inside is the line edit and hides the
            // change helper above.
            auto portField = [&](const char* title, std::uint16_t value, std::uint16_t PortForwardConfig::*field) {
                auto* edit = new QLineEdit(QString::number(value), fields);
                edit->setObjectName(title);
                edit->setPlaceholderText(title);
                edit->setFixedWidth(90);
                bindText(edit, [id = forward.id, field](VMConfig& c, const std::string& text) {
                    const auto number = parseWholeNumber(text);
                    // Text that isn't a whole number leaves the last port in the draft, so field
                    // and draft can differ while the user types. The summary below shows the port
                    // that is really stored.
                    if (!number) return;
                    // A number outside the range of a port is clamped before it is stored in the
                    // 16-bit field, where it would otherwise wrap: 65537 would become 1.
                    for (auto& f : c.portForwards)
                        if (f.id == id) f.*field = clampedPort(*number);
                });
                return edit;
            };
            line->addWidget(portField("Host Port", forward.hostPort, &PortForwardConfig::hostPort));
            line->addWidget(symbolOf("arrow.right", 12, ui::NamedColour::secondaryLabel, fields));
            line->addWidget(portField("Guest Port", forward.guestPort, &PortForwardConfig::guestPort));
            auto* remove = removeButton("Remove Forward", fields);
            // Removes by id, so the button hits its own forward even after others have been
            // removed.
            QObject::connect(remove, &QToolButton::clicked, this, [this, id = forward.id] {
                sheet_.edit([&](VMConfig& c) {
                    std::erase_if(c.portForwards, [&](const PortForwardConfig& f) { return f.id == id; });
                });
            });
            line->addWidget(remove);
            column->addWidget(fields);
            auto* summary = caption(forwardSummary(forward), block, ui::NamedColour::secondaryLabel, TextStyle::caption);
            summary->setObjectName("ForwardSummary");
            column->addWidget(summary);
            // The summary and the notice follow the forward's fields as they
            // are typed.
            auto* noticeHolder = new QWidget(block);
            auto* noticeLayout = new QVBoxLayout(noticeHolder);
            noticeLayout->setContentsMargins(0, 0, 0, 0);
            column->addWidget(noticeHolder);
            // The notice now on display. It starts as a set value and not as nullopt, so that a
            // forward without a notice still differs from it on the first update and gets its
            // holder hidden. It is shared because update is copied into onRefresh below, and both
            // copies must see the same state.
            auto shownNotice = std::make_shared<std::optional<std::pair<std::string, bool>>>(std::pair<std::string, bool>{"", false});
            // Brings the summary and the notice in line with the draft. It looks the forward up by
            // id each time and leaves the widgets as they are when the draft or the forward has
            // gone.
            auto update = [this, id = forward.id, summary, noticeHolder, noticeLayout, shownNotice] {
                const auto& d = sheet_.draftConfig();
                if (!d) return;
                const auto found = std::find_if(d->portForwards.begin(), d->portForwards.end(),
                                                [&](const PortForwardConfig& f) { return f.id == id; });
                if (found == d->portForwards.end()) return;
                const QString text = qs(forwardSummary(*found));
                // Sets the text only if it differs, which spares a new layout on every refresh
                // that changes nothing here.
                if (summary->text() != text) summary->setText(text);
                const auto now = forwardNotice(*found);
                if (now == *shownNotice) return;
                *shownNotice = now;
                // takeAt hands over the layout item but not its widget, so both have to be
                // disposed of. The widget is hidden at once and deleted later, so that the old
                // notice doesn't show beside the new one until the event loop gets to it.
                while (auto* item = noticeLayout->takeAt(0)) {
                    if (auto* widget = item->widget()) {
                        widget->hide();
                        widget->deleteLater();
                    }
                    delete item;
                }
                if (now) noticeLayout->addWidget(notice(now->first, !now->second, noticeHolder));
                // Hiding the empty holder keeps it from taking up a gap in the column.
                noticeHolder->setVisible(now.has_value());
            };
            // Run once by hand so that the block is right from the start; after that the view's
            // refresh calls the copy registered below.
            update();
            onRefresh(update);
            forwards.rows->addWidget(block);
        }

    auto* grid = new QWidget(forwards.box);
    grid->setObjectName("NewForward");
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(10);
    cells->setVerticalSpacing(8);
    // The new row's text is kept in the sheet and not in the draft, so a half-typed forward
    // doesn't make the configuration dirty. The ports are strings here for the same reason: they
    // may be unfinished.
    auto& fields = sheet_.newForward;
    // Made before the fields because refresh, which they call on each keystroke, switches it on
    // and off. It is placed in the grid after them.
    auto* add = new QPushButton(tintedSymbol("plus.circle", parent), "Add", grid);
    add->setObjectName("AddForward");
    add->setEnabled(canAddForward(draft, fields));
    auto* messageHolder = new QWidget(forwards.box);
    auto* messageLayout = new QVBoxLayout(messageHolder);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    // Runs after each keystroke in the new row. It checks the fields against the draft, since a
    // host port can be wrong merely because another forward has it already, and then replaces the
    // message.
    auto refresh = [this, add, messageHolder, messageLayout] {
        const auto& d = sheet_.draftConfig();
        add->setEnabled(canAddForward(d, sheet_.newForward));
        while (auto* item = messageLayout->takeAt(0)) {
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        if (const auto message = newForwardMessage(d, sheet_.newForward)) {
            // The second argument of notice is the reverse of "is a warning", so the test has to
            // be negated here.
            auto* shownNotice = notice(*message, !newForwardMessageIsWarning(d, sheet_.newForward), messageHolder);
            shownNotice->setObjectName("NewForwardMessage");
            messageLayout->addWidget(shownNotice);
        }
    };
    // A width of 0 leaves the field free to grow with its column; the two ports get a fixed 90.
    auto field = [&](const char* title, std::string& value, int column, int width) {
        auto* edit = new QLineEdit(qs(value), grid);
        edit->setObjectName(QString("New") + title);
        edit->setPlaceholderText(title);
        if (width) edit->setFixedWidth(width);
        // `value` is a reference into the sheet's newForward, so typing goes straight there.
        // `textEdited` is emitted for the user's typing only, not when code sets the text. The
        // refresh comes second because it reads the value just stored.
        QObject::connect(edit, &QLineEdit::textEdited, this, [&value, refresh](const QString& text) {
            value = text.toStdString();
            refresh();
        });
        cells->addWidget(edit, 0, column);
    };
    field("Name", fields.name, 0, 0);
    field("Host", fields.hostAddress, 1, 0);
    field("Host Port", fields.hostPort, 2, 90);
    field("Guest Port", fields.guestPort, 3, 90);
    cells->addWidget(add, 0, 4);
    cells->setColumnStretch(0, 1);
    cells->setColumnStretch(1, 1);
    // Checked again at the click, since the draft may have changed after the button was last
    // switched on, for example by a forward merged in from the library.
    QObject::connect(add, &QPushButton::clicked, this, [this] {
        if (canAddForward(sheet_.draftConfig(), sheet_.newForward)) sheet_.addForward();
    });
    forwards.rows->addWidget(grid);
    forwards.rows->addWidget(messageHolder);
    // Shows the message for the text that the row already holds, which may be left from before the
    // form was rebuilt.
    refresh();
    forwards.rows->addWidget(caption("Forwards go live once guest tools connect.", forwards.box));
}

}  // namespace corvane::app

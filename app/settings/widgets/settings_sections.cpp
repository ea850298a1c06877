// The General, Display, Cloud-Init, Sharing and Advanced sections. Each
// control reads the draft as the frame was drawn and writes a changed copy
// back through the editor.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/library/mac_provisioning_validation.h"
#include "models/config/stored_password.h"
#include "app/settings/widgets/settings_view.h"
#include "app/viewkit/guest_icon_picker.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/guest_icon_tile_button.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/vz/configuration.h"
#include "protocol/payloads/nvram_firewall_payloads.h"

namespace corvane::app {

using namespace settings_view;

namespace {

// Shown as placeholder text in the Password row of Automatic Setup when a password is already
// stored. It is a placeholder and not field text, so it can't be read back as something the user
// typed.
constexpr std::string_view kStoredPasswordPlaceholder = "Stored; type a new one to change it";

// Builds the field but connects nothing: the caller has to bind it, with bindPrimaryNumber or
// bindText, or typing has no effect on the draft. The name doubles as object name and placeholder,
// so the user sees it once the field is emptied. The parent widget owns the result.
QLineEdit* numberField(std::int64_t value, const char* name, QWidget* parent)
{
    auto* field = new QLineEdit(QString::number(static_cast<qlonglong>(value)), parent);
    field->setObjectName(name);
    field->setPlaceholderText(name);
    field->setFixedWidth(80);
    return field;
}

// Lays its widgets out in rows that wrap at its width, each row as high as
// its tallest widget.
class FlowLayout final : public QLayout {
public:
    // Handing the parent to QLayout installs this as that widget's layout, so no setLayout call is
    // needed. The two gaps are in pixels: horizontal between neighbours in a row, vertical between
    // rows.
    FlowLayout(QWidget* parent, int horizontal, int vertical)
        : QLayout(parent), horizontal_(horizontal), vertical_(vertical)
    {
        // Without this the style's default margins would inset the items from the edges of the
        // parent.
        setContentsMargins(0, 0, 0, 0);
    }
    // The layout owns its items, so it deletes them here. Each takeAt(0) shortens the list by one,
    // and the loop ends at the nullptr an empty list returns. The widgets inside the items aren't
    // touched: they belong to their parent widget.
    ~FlowLayout() override
    {
        while (auto* item = takeAt(0)) delete item;
    }
    // Takes ownership of the item. QLayout::addWidget wraps the widget in an item and ends up
    // here, so the order of the addWidget calls is the order on screen.
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    // Qt walks a layout by raising the index until it gets nullptr, so an index out of range has
    // to answer nullptr and not fail.
    QLayoutItem* itemAt(int index) const override
    {
        return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
    }
    // Gives the item up to the caller, who must delete it. Later items move down one index, which
    // is why emptying the layout means taking index 0 again and again instead of counting upwards.
    QLayoutItem* takeAt(int index) override
    {
        if (index < 0 || index >= count()) return nullptr;
        auto* item = items_[static_cast<std::size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    // Asks for no spare room in either direction, so a surrounding layout gives extra space to
    // others that want it.
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // A trial run of place() that moves nothing. The rectangle's own height is irrelevant because
    // place() works out the height from the width alone. Together with hasHeightForWidth this lets
    // the parent reserve more rows when the pane gets narrower.
    int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override
    {
        // The base class records the rectangle, which geometry() reports later. The items
        // themselves are moved by place() on the next line.
        QLayout::setGeometry(rect);
        place(rect, true);
    }
    // The preferred size is just room for the largest single item. The height actually needed for
    // a given width comes from heightForWidth.
    QSize sizeHint() const override { return minimumSize(); }
    // Takes the largest width and the largest height separately, so they may come from different
    // items: 40×50 and 60×30 give 60×50, plus the margins. Any item then fits on a row of its own
    // at the smallest width.
    QSize minimumSize() const override
    {
        QSize size;
        for (const auto* item : items_) size = size.expandedTo(item->minimumSize());
        const QMargins margins = contentsMargins();
        return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    }

private:
    // Walks the items left to right and returns the height they need, moving them only when apply
    // is true. Measuring and placing share this one loop so the height promised and the height
    // used agree. With width 100, gaps of 10 and three 40×40 items, the first two sit at x 0 and
    // 50, the third would end at 140 and so wraps to y 50, and the result is 90.
    int place(const QRect& rect, bool apply) const
    {
        const QRect area = rect.marginsRemoved(contentsMargins());
        int x = area.x();
        int y = area.y();
        int rowHeight = 0;
        for (auto* item : items_) {
            const QSize hint = item->sizeHint();
            // The first test keeps an item wider than the whole area at the start of its row;
            // wrapping it would only leave an empty row above. QRect::right() is left + width - 1,
            // hence the + 1: an item that ends exactly at the edge still fits.
            if (x > area.x() && x + hint.width() > area.right() + 1) {
                x = area.x();
                y += rowHeight + vertical_;
                rowHeight = 0;
            }
            // Items get their size hint and aren't stretched, so a row that isn't full leaves its
            // remaining space at the right.
            if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + horizontal_;
            rowHeight = std::max(rowHeight, hint.height());
        }
        // The height is measured from the top of rect, so the top margin is already in y, and only
        // the bottom one is added. No vertical gap follows the last row. With no items the result
        // is just the two margins.
        return y + rowHeight - rect.y() + contentsMargins().bottom();
    }

    // Owned, in display order. An item leaves through takeAt or is deleted by the destructor.
    std::vector<QLayoutItem*> items_;
    int horizontal_;
    int vertical_;
};

}  // namespace

// Returns a holder whose notice is replaced whenever text() gives a different answer, so a warning
// can follow typing without its section being rebuilt. text is called once here and again on each
// refresh, so whatever it captures must outlive this call; the callers capture the view and read
// the draft afresh.
QWidget* VMSettingsView::liveNotice(QWidget* parent, std::function<std::optional<std::string>()> text, TextStyle style)
{
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    // Shared because update is copied: one copy runs below and another goes to onRefresh. Both
    // must see the same last text, or the refresh copy would compare against a value of its own.
    auto shown = std::make_shared<std::optional<std::string>>();
    auto update = [holder, column, text, style, shown] {
        const auto now = text();
        // Leaves the existing label alone while the text is unchanged. The count confirms that the
        // column really holds one notice for a text, or none for no text.
        if (now == *shown && column->count() == (now ? 1 : 0)) return;
        *shown = now;
        // takeAt detaches the layout item but leaves the widget a child of holder, so both need
        // clearing up. deleteLater waits for the event loop, and hide() stops the old notice from
        // showing beside the new one until then.
        while (auto* item = column->takeAt(0)) {
            if (auto* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        if (now) column->addWidget(notice(*now, false, holder, {}, style));
        holder->setVisible(now.has_value());
    };
    update();
    onRefresh(update);
    return holder;
}

// ---- General ---------------------------------------------------------------------------------

void VMSettingsView::generalSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    auto name = group("Name", sections, parent);
    {
        QHBoxLayout* line = nullptr;
        auto* holder = row(name.box, &line, 10);
        line->addWidget(textLabel("Name", TextStyle::body, ui::NamedColour::label, holder));
        auto* field = new QLineEdit(qs(shown.name), holder);
        field->setObjectName("VMName");
        // The name goes into the draft exactly as typed, an empty one included; nothing is trimmed
        // or checked at this point.
        bindText(field, [](VMConfig& c, const std::string& text) { c.name = text; });
        line->addWidget(field, 1);
        name.rows->addWidget(holder);
    }
    // The operating system and the ID are plain value rows with no edit handler, so this section
    // can't change them.
    valueRow(name.rows, "Operating System", shown.os == OSKind::macOS ? "macOS" : "Linux");
    valueRow(name.rows, "VM ID", shown.id.string(), true);
    name.rows->addWidget(textLabel("Notes", TextStyle::body, ui::NamedColour::label, name.box));
    auto* notes = new QPlainTextEdit(qs(shown.notes), name.box);
    notes->setObjectName("Notes");
    notes->setFont(qtFont(TextStyle::callout, currentTextScale()));
    notes->setPlaceholderText("Optional notes about this VM");
    notes->setMinimumHeight(56);
    notes->setMaximumHeight(120);
    // The counter label is created even when there are no notes and merely hidden, so that the
    // handler below can fill and show it in place on the first key.
    auto* counter = caption(notesCounter(shown.notes).value_or(""), name.box,
                            notesCounterIsFull(shown.notes) ? ui::NamedColour::systemOrange
                                                            : ui::NamedColour::secondaryLabel);
    counter->setObjectName("NotesCounter");
    counter->setVisible(!shown.notes.empty());
    // The editor keeps the first 256 characters; the draft and the counter
    // follow each key.
    QObject::connect(notes, &QPlainTextEdit::textChanged, this, [this, notes, counter] {
        const std::string typed = notes->toPlainText().toStdString();
        const std::string kept = limitedNotes(typed);
        if (kept != typed) {
            // setPlainText would emit textChanged and run this handler again from inside itself,
            // so the editor's signals are blocked until the end of this block. It also puts the
            // cursor at the start, and the move to the end lets the user go on typing where the
            // text was cut.
            const QSignalBlocker quiet(notes);
            notes->setPlainText(qs(kept));
            notes->moveCursor(QTextCursor::End);
        }
        // The key has to be read before sheet_.edit changes the draft, because absorbEdit is given
        // the state from before the change. The same three steps surround the sliders and the
        // primary display numbers, where the control in use must stay while it is being changed.
        const std::string before = sectionKey();
        sheet_.edit([&](VMConfig& c) { c.notes = kept; });
        absorbEdit(before);
        counter->setText(qs(notesCounter(kept).value_or("")));
        counter->setVisible(!kept.empty());
        setLabelColour(counter, notesCounterIsFull(kept) ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel);
    });
    name.rows->addWidget(notes);
    name.rows->addWidget(counter);

    auto icon = group("Icon", sections, parent);
    {
        // The tiles wrap into rows, so that however many guest icons ship
        // the section keeps the pane's width and what follows stays in view.
        auto* holder = new QWidget(icon.box);
        holder->setObjectName("GuestIconPicker");
        holder->setAutoFillBackground(false);
        auto* tiles = new FlowLayout(holder, 10, 10);
        // guestIconTiles decides which tile is marked as selected from the icon name and the guest
        // system, so the loop copies that flag and compares nothing itself.
        for (const auto& tile : guestIconTiles(guestIconNames(), shown.iconName, shown.os)) {
            auto* button = new GuestIconTileButton(tile.name, qs(tile.help), holder);
            button->setChecked(tile.selected);
            // The name is copied into the closure because tile refers to an element of a temporary
            // list that is gone once the loop ends, long before a click.
            QObject::connect(button, &QToolButton::clicked, this,
                             [this, name = tile.name] { sheet_.edit([&](VMConfig& c) { c.iconName = name; }); });
            tiles->addWidget(button);
        }
        icon.rows->addWidget(holder);
    }

    auto resources = group("Resources", sections, parent);
    // Builds one slider row. The lambda itself captures by reference and must be used only inside
    // this function, while the handlers it connects outlive it and therefore hold copies of
    // describe and store. describe produces both the first text and the refreshed one, so the two
    // can't differ in format.
    auto sliderRow = [&](const char* title, int minimum, int maximum, int value,
                         std::function<std::string(const VMConfig&)> describe, std::function<void(VMConfig&, int)> store) {
        const std::string text = describe(shown);
        QHBoxLayout* line = nullptr;
        auto* holder = row(resources.box, &line, 10);
        auto* label = textLabel(title, TextStyle::body, ui::NamedColour::label, holder);
        label->setMinimumWidth(60);
        line->addWidget(label);
        auto* slider = new QSlider(Qt::Horizontal, holder);
        slider->setObjectName(title);
        // If the host reports a maximum below the minimum, the range shrinks to that one value: 1
        // and 0 give 1 to 1.
        slider->setRange(minimum, std::max(minimum, maximum));
        // Range and value are set before valueChanged is connected, so drawing the row writes
        // nothing to the draft. That matters because the slider clamps: a VM with 16 CPUs on a
        // host with 8 shows its handle at 8, while the label still says 16 and the draft keeps 16
        // until the user moves the slider.
        slider->setValue(value);
        line->addWidget(slider, 1);
        auto* shownValue = textLabel(text, TextStyle::body, ui::NamedColour::label, holder);
        shownValue->setObjectName(QString(title) + "Value");
        shownValue->setFixedWidth(70);
        shownValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->addWidget(shownValue);
        // The slider shows its own value: the rows stay while it moves, and
        // the value beside it follows.
        QObject::connect(slider, &QSlider::valueChanged, this, [this, store](int to) {
            const std::string before = sectionKey();
            sheet_.edit([&](VMConfig& c) { store(c, to); });
            absorbEdit(before);
        });
        // The label is refreshed from the draft and not from the slider position, so it shows what
        // was really stored. There may be no draft at that moment, in which case the old text
        // stays.
        onRefresh([this, shownValue, describe] {
            if (const auto& draft = sheet_.draftConfig()) shownValue->setText(qs(describe(*draft)));
        });
        resources.rows->addWidget(holder);
    };
    // The upper end is the processor count of the host this runs on, so the same VM can show a
    // different range on another Mac.
    sliderRow("CPU", 1, static_cast<int>(hostinfo::processorCount()), static_cast<int>(shown.cpuCount),
              [](const VMConfig& c) { return cpuValueText(c.cpuCount); },
              [](VMConfig& c, int value) { c.cpuCount = value; });
    // The slider counts whole gigabytes and the draft megabytes. 6144 MB shows as 6, and moving to
    // 8 stores 8192. Division rounds down, so 2560 MB puts the handle at 2 while the label formats
    // the full 2560. The cast to 64 bits comes before the multiplication, so the product is
    // computed in 64 bits.
    sliderRow("Memory", 1, static_cast<int>(memorySliderMaximum(hostinfo::physicalMemoryBytes())),
              static_cast<int>(shown.memoryMB / 1024), [](const VMConfig& c) { return formatMemoryGB(c.memoryMB); },
              [](VMConfig& c, int value) { c.memoryMB = static_cast<std::uint64_t>(value) * 1024; });

    // Templates get no Startup group; their autoStart value stays in the configuration without a
    // control here.
    if (!shown.isTemplate) {
        auto startup = group("Startup", sections, parent);
        toggle(startup.rows, "Start at Login", "Starts in the background when you log in; a suspended VM resumes.",
               shown.autoStart, [](VMConfig& c, bool on) { c.autoStart = on; });
    }

    auto window = group("Window", sections, parent);
    using Close = VMWindowPolicy::CloseAction;
    // This order is the order of the menu, and the handler uses the same list to turn the chosen
    // index back into an action. Labels are built from it in the loop, so a new action needs
    // adding only here. A stored action that isn't listed would show as the first entry.
    const std::vector<Close> actions{Close::hide, Close::ask, Close::stop};
    std::vector<std::string> labels;
    int current = 0;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        labels.emplace_back(closeActionLabel(actions[i]));
        if (actions[i] == shown.windowPolicy.closeAction) current = static_cast<int>(i);
    }
    // actions is copied into the closure since the local vector is gone by the time the user picks
    // an entry.
    picker(window.rows, "When the Window Closes", labels, current, [this, actions](int index) {
        sheet_.edit([&](VMConfig& c) { c.windowPolicy.closeAction = actions[static_cast<std::size_t>(index)]; });
    });
    toggle(window.rows, "Open in Its Own Window", "", shown.windowPolicy.openInSeparateWindowByDefault,
           [](VMConfig& c, bool on) { c.windowPolicy.openInSeparateWindowByDefault = on; });
}

// ---- Display ---------------------------------------------------------------------------------

void VMSettingsView::displaySection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    auto graphics = group("Graphics", sections, parent);
    toggle(graphics.rows, "Headless", "No display. For servers and automation.", shown.headlessMode,
           [](VMConfig& c, bool on) { setHeadless(c, on); });
    // A headless VM gets none of the controls below, so the rest of the function can assume there
    // is a display to configure.
    if (shown.headlessMode) return;
    if (shown.os == OSKind::macOS) {
        QHBoxLayout* line = nullptr;
        auto* holder = row(graphics.box, &line, 10);
        line->addWidget(titled("Accelerated Graphics", "Apple's Mac graphics device; off when headless.", holder), 1);
        // This is a status and not a switch: the row reports gpuAcceleration and offers no way to
        // change it.
        auto* value = textLabel(shown.gpuAcceleration ? "Enabled" : "Unavailable", TextStyle::body,
                                  ui::NamedColour::secondaryLabel, holder);
        value->setObjectName("AcceleratedGraphics");
        line->addWidget(value, 0, Qt::AlignTop);
        graphics.rows->addWidget(holder);
    }
    toggle(graphics.rows, "Match Window Size", "The guest resolution follows the window (macOS 14 or later guest).",
           shown.dynamicResolution, [](VMConfig& c, bool on) { c.dynamicResolution = on; });
    if (shown.os == OSKind::linux) graphics.rows->addWidget(caption("Linux guests use software-rendered graphics.", graphics.box));

    // A primary display's number follows the field while its text is a
    // number in range, and is what it was before the field was edited
    // while it isn't: "20000" is refused whole, never kept as the "2000"
    // typed on the way. Leaving the field shows the value the draft holds.
    auto bindPrimaryNumber = [this](QLineEdit* field, std::int64_t VMConfig::*member,
                                    std::optional<std::int64_t> (*accept)(std::string_view)) {
        // The value the draft held before the first key of the current edit, or empty while no
        // edit is under way. It is shared because the typing handler fills it and the leaving
        // handler clears it.
        auto before = std::make_shared<std::optional<std::int64_t>>();
        QObject::connect(field, &QLineEdit::textEdited, this, [this, member, accept, before](const QString& text) {
            const auto& draft = sheet_.draftConfig();
            if (!draft) return;
            // Filled on the first key only. Overwriting it on later keys would make an
            // intermediate number the one to go back to.
            if (!*before) *before = (*draft).*member;
            // Suppose the draft holds 1920. Typing up to 2000 stores 2000; one more 0 makes 20000,
            // accept returns nothing, and 1920 is put back. Deleting that 0 stores 2000 again.
            const std::int64_t value = accept(text.toStdString()).value_or(**before);
            // Keys that don't change the resulting number, such as further digits after a refused
            // one, cause no edit.
            if ((*draft).*member == value) return;
            const std::string key = sectionKey();
            sheet_.edit([&](VMConfig& c) { c.*member = value; });
            absorbEdit(key);
        });
        QObject::connect(field, &QLineEdit::editingFinished, this, [this, field, member, before] {
            // Ends this edit, so the next one starts from whatever the draft holds then. Without
            // the reset, a later refused text would bring back a number from an earlier edit.
            before->reset();
            if (const auto& draft = sheet_.draftConfig()) {
                const QString stored = QString::number(static_cast<qlonglong>((*draft).*member));
                // Text that was refused, or that writes the number differently, is replaced by the
                // stored number. setText doesn't emit textEdited, so this doesn't run the typing
                // handler above.
                if (field->text() != stored) field->setText(stored);
            }
        });
    };
    auto primary = group("Primary Display", sections, parent);
    // With Match Window Size on, the guest's resolution follows the window, so the preset menu and
    // the fixed size and density fields are left out.
    if (!shown.dynamicResolution) {
        std::vector<std::string> presets{"Custom"};
        for (const auto& preset : displayPresetTable()) presets.emplace_back(preset.label);
        // The menu opens on Custom even when the current size equals a preset. The empty callback
        // is a filler: the real handler is connected below, once the separator has changed the
        // numbering.
        auto* combo = picker(primary.rows, "Resolution Preset", presets, 0, [](int) {});
        combo->insertSeparator(1);
        // Drops everything connected to activated so far, meaning what picker set up for the
        // numbering without a separator. It must stay ahead of the connect below, or it would
        // remove that handler too.
        QObject::disconnect(combo, &QComboBox::activated, nullptr, nullptr);
        QObject::connect(combo, &QComboBox::activated, this, [this](int index) {
            // The divider sits at 1: the presets follow it.
            const int number = index >= 2 ? index - 1 : 0;
            // The separator takes an index of its own: Custom is 0, the divider 1 and the first
            // preset 2, which becomes number 1. A number without a preset changes nothing. Width,
            // height and density go into one edit, so the draft doesn't pass through a mix of old
            // and new values.
            if (const auto preset = displayPreset(number))
                sheet_.edit([&](VMConfig& c) {
                    c.displayWidth = preset->width;
                    c.displayHeight = preset->height;
                    c.displayPPI = preset->ppi;
                });
        });
        QHBoxLayout* line = nullptr;
        auto* resolution = row(primary.box, &line, 6);
        line->addWidget(textLabel("Resolution", TextStyle::body, ui::NamedColour::label, resolution));
        line->addStretch(1);
        auto* width = numberField(shown.displayWidth, "Width", resolution);
        auto* height = numberField(shown.displayHeight, "Height", resolution);
        // Width and height share one acceptance rule, while density has its own. The member
        // pointer tells the common handler which number of the draft to write.
        bindPrimaryNumber(width, &VMConfig::displayWidth, acceptedPrimaryDimension);
        bindPrimaryNumber(height, &VMConfig::displayHeight, acceptedPrimaryDimension);
        line->addWidget(width);
        line->addWidget(textLabel("×", TextStyle::body, ui::NamedColour::label, resolution));
        line->addWidget(height);
        primary.rows->addWidget(resolution);
        // row() points line at the new row's layout, so everything meant for the resolution row
        // has to be added before this call.
        auto* density = row(primary.box, &line, 6);
        line->addWidget(textLabel("Pixels Per Inch", TextStyle::body, ui::NamedColour::label, density));
        line->addStretch(1);
        auto* ppi = numberField(shown.displayPPI, "PPI", density);
        bindPrimaryNumber(ppi, &VMConfig::displayPPI, acceptedPrimaryPPI);
        line->addWidget(ppi);
        primary.rows->addWidget(density);
    }

    // Additional displays are listed for macOS guests only. For another guest, entries in the
    // configuration stay there unseen.
    if (shown.os != OSKind::macOS || shown.additionalDisplays.empty()) return;
    auto extra = group("Additional Displays", sections, parent);
    for (std::size_t position = 0; position < shown.additionalDisplays.size(); ++position) {
        const auto& display = shown.additionalDisplays[position];
        // Applies a change to this row's display in the draft. Displays are addressed by position,
        // which was right when the row was drawn, so it is checked against the draft's present
        // list; a position past the end changes nothing. The closure keeps only the view and the
        // number, not a reference into shown.
        auto edit = [this, position](std::function<void(DisplayConfig&)> change) {
            sheet_.edit([&](VMConfig& c) {
                if (position < c.additionalDisplays.size()) change(c.additionalDisplays[position]);
            });
        };
        QHBoxLayout* line = nullptr;
        auto* header = row(extra.box, &line, 8);
        header->setObjectName(qs(additionalDisplayTitle(position)));
        line->addWidget(textLabel(additionalDisplayTitle(position), TextStyle::headline, ui::NamedColour::label, header));
        line->addStretch(1);
        auto* summary = textLabel(displaySummary(display), TextStyle::body, ui::NamedColour::secondaryLabel, header);
        summary->setObjectName("DisplaySummary");
        line->addWidget(summary);
        // The size fields change the draft while this header stays, so the summary has to be read
        // again. The bounds check covers a refresh that runs after a display was removed but while
        // this row still exists.
        onRefresh([this, summary, position] {
            const auto& draft = sheet_.draftConfig();
            if (draft && position < draft->additionalDisplays.size())
                summary->setText(qs(displaySummary(draft->additionalDisplays[position])));
        });
        auto* presetButton = new QToolButton(header);
        presetButton->setText("Preset");
        presetButton->setPopupMode(QToolButton::InstantPopup);
        presetButton->setMinimumWidth(72);
        // QToolButton::setMenu doesn't take ownership, so the menu is made a child of the button
        // and is destroyed with it.
        auto* menu = new QMenu(presetButton);
        for (const auto& preset : displayPresetTable()) {
            auto* action = menu->addAction(qs(preset.label));
            // edit and preset are copied into the closure, as both would otherwise refer to loop
            // variables that no longer exist when the menu is used.
            QObject::connect(action, &QAction::triggered, this, [edit, preset] {
                edit([&](DisplayConfig& d) {
                    d.widthInPixels = preset.width;
                    d.heightInPixels = preset.height;
                    d.pixelsPerInch = preset.ppi;
                });
            });
        }
        presetButton->setMenu(menu);
        line->addWidget(presetButton);
        auto* remove = removeButton("Remove Display", header);
        // Later displays move down one position once this one is erased, so their rows' stored
        // positions fit the new list only after the rows have been drawn again.
        QObject::connect(remove, &QToolButton::clicked, this, [this, position] {
            sheet_.edit([&](VMConfig& c) {
                if (position < c.additionalDisplays.size())
                    c.additionalDisplays.erase(c.additionalDisplays.begin() + static_cast<std::ptrdiff_t>(position));
            });
        });
        line->addWidget(remove);
        extra.rows->addWidget(header);
        auto* resolution = row(extra.box, &line, 6);
        line->addWidget(textLabel("Resolution", TextStyle::body, ui::NamedColour::label, resolution));
        line->addStretch(1);
        auto* w = numberField(display.widthInPixels, "W", resolution);
        auto* h = numberField(display.heightInPixels, "H", resolution);
        auto whole = [edit](std::int64_t DisplayConfig::*field) {
            return [edit, field](VMConfig&, const std::string& text) {
                if (const auto value = parseWholeNumber(text)) edit([&](DisplayConfig& d) { d.*field = *value; });
            };
        };
        bindText(w, whole(&DisplayConfig::widthInPixels));
        bindText(h, whole(&DisplayConfig::heightInPixels));
        line->addWidget(w);
        line->addWidget(textLabel("×", TextStyle::body, ui::NamedColour::label, resolution));
        line->addWidget(h);
        extra.rows->addWidget(resolution);
        auto* density = row(extra.box, &line, 6);
        line->addWidget(textLabel("Pixels Per Inch", TextStyle::body, ui::NamedColour::label, density));
        line->addStretch(1);
        auto* ppi = numberField(display.pixelsPerInch, "PPI", density);
        bindText(ppi, whole(&DisplayConfig::pixelsPerInch));
        line->addWidget(ppi);
        extra.rows->addWidget(density);
    }
    extra.rows->addWidget(
        caption("Extra displays aren't shown in a window yet; remove them to avoid a blank display in the guest.", extra.box));
}

// ---- Cloud-Init ------------------------------------------------------------------------------

void VMSettingsView::cloudInitSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    // A copy with default values stands in for reading when the VM has no cloud-init settings, so
    // the controls can be filled without checking each time. Writing is different: the handlers
    // test c.cloudInit in the draft and don't create it, so edits are dropped while it is absent.
    const CloudInitConfig cloud = shown.cloudInit.value_or(CloudInitConfig{});
    const bool present = shown.cloudInit.has_value();
    auto guest = group("Guest", sections, parent);
    // Builds a labelled field for one cloud-init value and returns it, so that the host and
    // account names can have the cleaning handlers attached afterwards. store receives the
    // settings themselves and may rely on them being there.
    auto textRow = [&](const char* title, const std::string& value,
                       std::function<void(CloudInitConfig&, const std::string&)> store) {
        QHBoxLayout* line = nullptr;
        auto* holder = row(guest.box, &line, 10);
        line->addWidget(textLabel(title, TextStyle::body, ui::NamedColour::label, holder));
        auto* field = new QLineEdit(qs(value), holder);
        field->setObjectName(title);
        bindText(field, [store](VMConfig& c, const std::string& text) {
            if (c.cloudInit) store(*c.cloudInit, text);
        });
        line->addWidget(field, 1);
        guest.rows->addWidget(holder);
        return field;
    };
    // The draft gets the fully cleaned name on each change, even while the field still shows a
    // half-finished one.
    auto* hostname = textRow("Hostname", cloud.hostname, [](CloudInitConfig& ci, const std::string& text) {
        ci.hostname = CloudInitConfig::sanitizedHostname(text);
    });
    auto* username = textRow("Account Name", cloud.username, [](CloudInitConfig& ci, const std::string& text) {
        ci.username = CloudInitConfig::sanitizedUsername(text);
    });
    // Both names show cleaned as they are typed, but what only a finished
    // name calls for (the fallback to "linux" or "dev" for an empty or
    // reserved one, a host name's trailing hyphens gone), which the draft
    // holds meanwhile, only once the field is left: a first key typed over
    // the selected name replaces it instead of leaving the fallback to type
    // after, and "web-server" can be typed from left to right.
    const auto cleanAsTyped = [this](QLineEdit* field, std::string (*asTyped)(std::string_view),
                                     std::string CloudInitConfig::*stored) {
        // textEdited is emitted for the user's own changes and not for setText, so replacing the
        // text below doesn't start this handler again.
        QObject::connect(field, &QLineEdit::textEdited, this, [field, asTyped](const QString& text) {
            const QString cleaned = qs(asTyped(text.toStdString()));
            // Returning here leaves the cursor and the selection untouched for ordinary typing.
            if (cleaned == text) return;
            // The cursor stays after what was typed, less what the cleaning took.
            const qsizetype cursor =
                std::clamp(field->cursorPosition() - (text.size() - cleaned.size()), qsizetype(0), cleaned.size());
            // setText moves the cursor to the end, so the position was worked out beforehand and
            // is restored afterwards. If cleaning takes one of ten characters while the cursor is
            // at 4, it goes to 4 - (10 - 9) = 3. The clamp keeps it inside the shorter text.
            field->setText(cleaned);
            field->setCursorPosition(static_cast<int>(cursor));
        });
        QObject::connect(field, &QLineEdit::editingFinished, this, [this, field, stored] {
            if (const auto& d = sheet_.draftConfig(); d && d->cloudInit && field->text() != qs((*d->cloudInit).*stored))
                field->setText(qs((*d->cloudInit).*stored));
        });
    };
    cleanAsTyped(hostname, &hostnameAsTyped, &CloudInitConfig::hostname);
    cleanAsTyped(username, &accountNameAsTyped, &CloudInitConfig::username);
    // An emptied field is stored as no full name at all, not as an empty one, so the two states
    // don't both occur.
    textRow("Full Name", cloud.fullName.value_or(""), [](CloudInitConfig& ci, const std::string& text) {
        ci.fullName = text.empty() ? std::nullopt : std::optional(text);
    });
    // Shown only when a UID is set, and as a plain value: there is no handler to change it.
    if (cloud.uid) valueRow(guest.rows, "UID", std::to_string(*cloud.uid));
    const bool freeBSD = cloud.guestOS == std::string("freebsd");
    // The leading nullopt is the choice of no container runtime. The handler maps the chosen index
    // back through this same list, so the order here is the order of the menu.
    const std::vector<std::optional<ContainerRuntime>> runtimes{std::nullopt, ContainerRuntime::containerd,
                                                                ContainerRuntime::docker, ContainerRuntime::podman,
                                                                ContainerRuntime::k3s};
    std::vector<std::string> labels;
    int current = 0;
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
        labels.emplace_back(containerRuntimeLabel(runtimes[i]));
        if (runtimes[i] == cloud.containerRuntime) current = static_cast<int>(i);
    }
    auto* containers = picker(guest.rows, "Containers", labels, current, [this, runtimes](int index) {
        sheet_.edit([&](VMConfig& c) {
            if (c.cloudInit) c.cloudInit->containerRuntime = runtimes[static_cast<std::size_t>(index)];
        });
    });
    // The menu is usable only when there are cloud-init settings to write to, and not for a
    // FreeBSD guest.
    containers->setEnabled(present && !freeBSD);
    auto* agent = toggle(guest.rows, "Install the Corvane guest agent", "", present ? cloud.installGuestAgent : true,
                         [](VMConfig& c, bool on) {
                             if (c.cloudInit) c.cloudInit->installGuestAgent = on;
                         });
    agent->setEnabled(!freeBSD);
    guest.rows->addWidget(caption("The hostname and account are what cloud-init sets up in the guest; the container "
                                  "runtime and agent install from the guest-tools image on first boot.",
                                  guest.box));

    auto keys = group("Keys and User Data", sections, parent);
    // This setting belongs to the VM itself and not to its cloud-init settings, so it is stored
    // even when the VM has none.
    toggle(keys.rows, "Forward guest ports automatically", "", shown.autoForwardPorts,
           [](VMConfig& c, bool on) { c.autoForwardPorts = on; });
    keys.rows->addWidget(textLabel("Authorized SSH Keys", TextStyle::callout, ui::NamedColour::label, keys.box));
    std::string joinedKeys;
    // One key per line, with a line break between keys and none after the last: keys a and b
    // become a, a break, then b. authorizedKeyLines turns the text back into a list on each edit.
    for (const auto& key : cloud.sshAuthorizedKeys) joinedKeys += (joinedKeys.empty() ? "" : "\n") + key;
    auto* keyEditor = new QPlainTextEdit(qs(joinedKeys), keys.box);
    keyEditor->setObjectName("AuthorizedKeys");
    keyEditor->setFont(qtFont(TextStyle::caption, currentTextScale(), std::nullopt, false, true));
    keyEditor->setMinimumHeight(60);
    keyEditor->setMaximumHeight(140);
    bindPlainText(keyEditor, [](VMConfig& c, const std::string& text) {
        if (c.cloudInit) c.cloudInit->sshAuthorizedKeys = authorizedKeyLines(text);
    });
    keys.rows->addWidget(keyEditor);
    // The check reads the draft afresh at each refresh, so the warning follows typing. It only
    // informs: the keys have already been stored as typed. The User Data notice further down works
    // the same way.
    keys.rows->addWidget(liveNotice(keys.box, [this] {
        const auto& d = sheet_.draftConfig();
        return d && d->cloudInit ? authorizedKeysWarning(d->cloudInit->sshAuthorizedKeys) : std::nullopt;
    }));
    keys.rows->addWidget(textLabel("User Data", TextStyle::callout, ui::NamedColour::label, keys.box));
    auto* userData = new QPlainTextEdit(qs(cloud.userData.value_or("")), keys.box);
    userData->setObjectName("UserData");
    userData->setFont(qtFont(TextStyle::caption, currentTextScale(), std::nullopt, false, true));
    userData->setMinimumHeight(100);
    userData->setMaximumHeight(240);
    // Cleared user data is stored as absent, matching how an absent value is shown as an empty
    // editor.
    bindPlainText(userData, [](VMConfig& c, const std::string& text) {
        if (c.cloudInit) c.cloudInit->userData = text.empty() ? std::nullopt : std::optional(text);
    });
    keys.rows->addWidget(userData);
    keys.rows->addWidget(liveNotice(keys.box, [this] {
        const auto& d = sheet_.draftConfig();
        return d && d->cloudInit ? userDataWarning(d->cloudInit->userData) : std::nullopt;
    }));
    // Copied, because the handler needs the loaded instance ID later to undo the choice.
    const auto loaded = sheet_.loadedConfig();
    toggle(keys.rows, "Set up again on next start",
           "Runs cloud-init as for a new machine: applies these keys and user data, and gives the guest a new "
           "identity (it may get a new address).",
           setsUpAgain(sheet_.draftConfig(), loaded), [loaded](VMConfig& c, bool on) {
               // cloud-init treats a changed instance ID as a new machine, and that is the whole
               // mechanism behind this switch. On writes a fresh ID, a different one each time;
               // off puts back the ID from the loaded configuration, so switching on and off again
               // leaves that field as it was loaded.
               if (!c.cloudInit) return;
               const bool hadLoaded = loaded && loaded->cloudInit;
               c.cloudInit->instanceID = on ? newInstanceID() : (hadLoaded ? loaded->cloudInit->instanceID : "");
           });
    keys.rows->addWidget(
        caption("Changes take effect when the guest is next set up; files and installed software are kept.", keys.box));
}

// ---- Sharing ---------------------------------------------------------------------------------

void VMSettingsView::sharingSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    auto folders = group("Shared Folders", sections, parent);
    // The rows come from shown, while removal works on the current draft.
    for (const auto& folder : shown.sharedFolders) {
        QHBoxLayout* line = nullptr;
        auto* holder = row(folders.box, &line, 8);
        holder->setObjectName("SharedFolder");
        line->addWidget(symbolOf("folder.fill", 16, ui::NamedColour::systemBlue, holder));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* path = textLabel(folder.hostPath, TextStyle::callout, ui::NamedColour::label, holder);
        path->setToolTip(qs(folder.hostPath));
        texts->addWidget(path);
        texts->addWidget(textLabel(sharedFolderDetail(folder), TextStyle::caption, ui::NamedColour::secondaryLabel, holder));
        line->addLayout(texts, 1);
        auto* remove = removeButton("Remove Shared Folder", holder);
        // Removes by ID and not by position, so the right folder goes even if the list has changed
        // since the row was drawn. An ID that is no longer there changes nothing. The ID is copied
        // because folder is a loop reference.
        QObject::connect(remove, &QToolButton::clicked, this, [this, id = folder.id] {
            sheet_.edit([&](VMConfig& c) {
                std::erase_if(c.sharedFolders, [&](const SharedFolder& f) { return f.id == id; });
            });
        });
        line->addWidget(remove);
        folders.rows->addWidget(holder);
    }
    auto* add = new QPushButton(tintedSymbol("plus.circle", parent), "Add Shared Folder…", folders.box);
    add->setObjectName("AddSharedFolder");
    // The click only asks for the folder panel and adds nothing to the draft itself. The callback
    // may be unset and is tested at the time of the click.
    QObject::connect(add, &QPushButton::clicked, this, [this] {
        if (sheet_.showFolderPanel) sheet_.showFolderPanel();
    });
    folders.rows->addWidget(add, 0, Qt::AlignLeft);
    folders.rows->addWidget(caption(sharedFoldersFooter(shown), folders.box));

    auto clipboard = group("Clipboard", sections, parent);
    // Menu order, used in both directions as with the window actions. The stored state is read
    // through clipboardChoice and written through setClipboardChoice, so this section doesn't need
    // to know how a direction is kept in the configuration.
    const std::vector<ClipboardSharing> choices{ClipboardSharing::both, ClipboardSharing::toGuest,
                                                ClipboardSharing::fromGuest, ClipboardSharing::off};
    std::vector<std::string> labels;
    int current = 0;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        labels.emplace_back(clipboardLabel(choices[i]));
        if (choices[i] == clipboardChoice(shown)) current = static_cast<int>(i);
    }
    auto* share = picker(clipboard.rows, "Share Clipboard", labels, current, [this, choices](int index) {
        sheet_.edit([&](VMConfig& c) { setClipboardChoice(c, choices[static_cast<std::size_t>(index)]); });
    });
    // Switching guest tools off disables this menu but leaves the chosen direction stored, so it
    // is back when they are switched on again. The attach switch below behaves the same way.
    share->setEnabled(shown.guestTools.enabled);
    clipboard.rows->addWidget(caption(
        "The Mac's clipboard is sent to the guest only while this VM's window is active; the guest's copies reach the "
        "Mac when the direction allows. Text and images only. Changes apply at once, except for Linux guests using "
        "spice-vdagent, where they apply at the next start.",
        clipboard.box));

    auto tools = group("Guest Tools", sections, parent);
    toggle(tools.rows, "Enable Guest Tools", "", shown.guestTools.enabled,
           [](VMConfig& c, bool on) { c.guestTools.enabled = on; });
    auto* attach = toggle(tools.rows, "Attach Guest Tools Image at Boot", "", shown.guestTools.attachInstallerOnBoot,
                          [](VMConfig& c, bool on) { c.guestTools.attachInstallerOnBoot = on; });
    attach->setEnabled(shown.guestTools.enabled);
    tools.rows->addWidget(caption(guestToolsFooter(shown.os), tools.box));

    // The Rosetta group exists for Linux guests only.
    if (shown.os == OSKind::linux) {
        auto rosetta = group("Rosetta", sections, parent);
        toggle(rosetta.rows, "Rosetta", "Run x86_64 Linux programs through the Mac's Rosetta.", shown.rosettaShare,
               [](VMConfig& c, bool on) { c.rosettaShare = on; });
    }
}

// ---- Advanced --------------------------------------------------------------------------------

void VMSettingsView::advancedSection(const VMConfig& shown, QVBoxLayout* sections, QWidget* parent)
{
    auto keyboard = group("Keyboard and Pointer", sections, parent);
    // Guests other than macOS get a fixed keyboard and pointer, shown as values. Only a Mac guest
    // has devices to choose here.
    if (shown.os != OSKind::macOS) {
        valueRow(keyboard.rows, "Keyboard", "USB Keyboard");
        valueRow(keyboard.rows, "Pointer", "USB Pointing Device");
    } else {
        toggle(keyboard.rows, "Mac Keyboard", "", shown.macKeyboard, [](VMConfig& c, bool on) { c.macKeyboard = on; },
               "Adds an Apple keyboard device with Globe, media, and brightness keys. Guests running macOS 13 or later "
               "use it automatically; older guests fall back to the USB keyboard.");
        toggle(keyboard.rows, "Mac Trackpad Integration", "", shown.trackpadDevice,
               [](VMConfig& c, bool on) { c.trackpadDevice = on; },
               "Adds a Mac trackpad device with multi-touch gesture support for macOS 13+ guests.");
        keyboard.rows->addWidget(caption("A USB keyboard and mouse are always attached as well.", keyboard.box));
    }
    auto capture = group("Input Capture", sections, parent);
    toggle(capture.rows, "Send System Shortcuts to the Guest", "", shown.windowPolicy.captureSystemKeys,
           [](VMConfig& c, bool on) { c.windowPolicy.captureSystemKeys = on; },
           "Prefer sending common keyboard shortcuts to the guest while the VM has captured input.");
    using Release = VMWindowPolicy::ReleaseShortcut;
    // Two entries, with index 1 for Control-Option and anything else for Control-Command. The
    // mapping is written out twice, once to select the entry and once to store it, so a third
    // shortcut would mean changing both and the label list.
    picker(capture.rows, "Release Input Shortcut",
           {std::string(releaseShortcutLabel(Release::controlCommand)), std::string(releaseShortcutLabel(Release::controlOption))},
           shown.windowPolicy.releaseInputShortcut == Release::controlOption ? 1 : 0, [this](int index) {
               sheet_.edit([&](VMConfig& c) {
                   c.windowPolicy.releaseInputShortcut = index == 1 ? Release::controlOption : Release::controlCommand;
               });
           });

    auto sound = group("Sound", sections, parent);
    toggle(sound.rows, "Sound", "", shown.audioOutputDevice, [](VMConfig& c, bool on) { c.audioOutputDevice = on; });
    toggle(sound.rows, "Microphone", "macOS asks for permission the first time the guest listens.",
           shown.audioInputDevice, [](VMConfig& c, bool on) { c.audioInputDevice = on; });

    auto performance = group("Performance", sections, parent);
    toggle(performance.rows, "Memory Ballooning", "", shown.memoryBallooning,
           [](VMConfig& c, bool on) { c.memoryBallooning = on; },
           "Lets macOS reclaim memory the guest isn't using. The target is set on the Overview tab while the VM runs.");
    if (shown.os == OSKind::linux) {
        // Asks the host, not the configuration. Where it isn't supported the switch is disabled
        // and explains why, but it still shows the stored value, which this section leaves
        // unchanged.
        const bool supported = vz::GenericPlatformConfiguration::isNestedVirtualizationSupported();
        auto* nested = toggle(performance.rows, "Nested Virtualization", supported ? "" : "Needs an M3 or later.",
                              shown.nestedVirtualization, [](VMConfig& c, bool on) { c.nestedVirtualization = on; });
        nested->setEnabled(supported);
        auto firmware = group("Firmware", sections, parent);
        toggle(firmware.rows, "Secure Boot", "", shown.secureBoot, [](VMConfig& c, bool on) { c.secureBoot = on; });
        firmware.rows->addWidget(caption(
            "Boots only signed kernels; shim-signed distributions work. Turning it off keeps the enrolled keys.",
            firmware.box));
    } else {
        auto setup = group("Automatic Setup", sections, parent);
        // Builds one row of the account form. field selects which text is read and written; secret
        // hides the typed characters and turns on the handling of a stored password.
        auto textRow = [&](const char* title, MacSetupText field, bool secret) {
            QHBoxLayout* line = nullptr;
            auto* holder = row(setup.box, &line, 10);
            line->addWidget(textLabel(title, TextStyle::body, ui::NamedColour::label, holder));
            const std::string value = macSetupText(shown, field);
            // A stored password stays with the service: the field shows that
            // there is one, and an empty field keeps it.
            const bool stored = secret && value == kStoredPasswordStandIn;
            // For a stored password the field starts empty, so the marker text isn't shown or
            // edited as though it were the password.
            auto* edit = new QLineEdit(stored ? QString() : qs(value), holder);
            edit->setObjectName(title);
            if (secret) edit->setEchoMode(QLineEdit::Password);
            if (stored) edit->setPlaceholderText(qs(kStoredPasswordPlaceholder));
            bindText(edit, [this, field](VMConfig& c, const std::string& text) {
                // Read when the user types and not when the row is built, so the decision rests on
                // the configuration loaded at that time.
                const auto& loaded = sheet_.loadedConfig();
                // Decides what an emptied password field means. If the loaded configuration has a
                // stored password, typing abc and deleting it again writes the marker back, which
                // keeps that password. Otherwise the empty text is stored as it is. The other
                // fields store what was typed in any case.
                const bool keepsStored = field == MacSetupText::password && text.empty() && loaded &&
                                         loaded->macProvisioning &&
                                         loaded->macProvisioning->password == kStoredPasswordStandIn;
                setMacSetupText(c, field, keepsStored ? std::string(kStoredPasswordStandIn) : text);
            });
            line->addWidget(edit, 1);
            setup.rows->addWidget(holder);
        };
        textRow("Full Name", MacSetupText::fullName, false);
        textRow("Account Name", MacSetupText::username, false);
        textRow("Password", MacSetupText::password, true);
        toggle(setup.rows, "Log In Automatically", "", macSetupFlag(shown, MacSetupFlag::logsInAutomatically),
               [](VMConfig& c, bool on) { setMacSetupFlag(c, MacSetupFlag::logsInAutomatically, on); });
        toggle(setup.rows, "Enable Remote Login (SSH)", "", macSetupFlag(shown, MacSetupFlag::enablesRemoteLogin),
               [](VMConfig& c, bool on) { setMacSetupFlag(c, MacSetupFlag::enablesRemoteLogin, on); });
        // The button and the warning follow each keystroke in place.
        auto* remove = new QPushButton("Remove Automatic Setup", setup.box);
        remove->setObjectName("RemoveAutomaticSetup");
        // Drops the whole automatic setup from the draft at once: names, password and both
        // switches.
        QObject::connect(remove, &QPushButton::clicked, this,
                         [this] { sheet_.edit([](VMConfig& c) { c.macProvisioning.reset(); }); });
        setup.rows->addWidget(remove, 0, Qt::AlignLeft);
        remove->setVisible(shown.macProvisioning.has_value());
        // Typing in the fields changes the draft while these rows stay, so the button's visibility
        // has to be worked out again from the draft, not from shown.
        onRefresh([this, remove] {
            const auto& d = sheet_.draftConfig();
            remove->setVisible(d && d->macProvisioning);
        });
        setup.rows->addWidget(liveNotice(
            setup.box,
            [this]() -> std::optional<std::string> {
                const auto& d = sheet_.draftConfig();
                // Without automatic setup there is nothing to check, so untouched empty fields
                // raise no warning.
                if (!d || !d->macProvisioning) return std::nullopt;
                return validateMacProvisioning(*d->macProvisioning);
            },
            TextStyle::caption2));
        setup.rows->addWidget(caption("Creates the account on the guest's first boot (macOS 27 guest). The password "
                                      "stays in the VM's configuration until then.",
                                      setup.box));
        // NVRAM belongs to Mac guests, so the group is built in this branch only.
        nvramGroup(sections, parent);
    }

    auto devices = group("Devices", sections, parent);
    toggle(devices.rows, "Random Number Generator", "", shown.entropyDevice,
           [](VMConfig& c, bool on) { c.entropyDevice = on; }, "Faster cryptography and boot in the guest.");
    toggle(devices.rows, "Guest Agent Channel (vsock)", "", shown.virtioSocket,
           [](VMConfig& c, bool on) { c.virtioSocket = on; }, "The host-to-guest channel the guest tools use. Leave on.");
    // Must stay in step with the three labels in the picker call below. They are written by hand
    // and not derived from this list, so a transport added or moved here needs the same change
    // there.
    const std::vector<GuestTransportKind> transports{GuestTransportKind::automatic, GuestTransportKind::virtioSerial,
                                                     GuestTransportKind::vsock};
    int transport = 0;
    for (std::size_t i = 0; i < transports.size(); ++i)
        if (transports[i] == shown.guestTools.preferredTransport) transport = static_cast<int>(i);
    auto* transportPicker = picker(devices.rows, "Guest Agent Transport", {"Automatic", "Virtio Serial", "Virtio Socket"},
                                   transport, [this, transports](int index) {
                                       sheet_.edit([&](VMConfig& c) {
                                           c.guestTools.preferredTransport = transports[static_cast<std::size_t>(index)];
                                       });
                                   });
    // The transport matters to the guest tools, so the choice is locked while they are off; the
    // stored value isn't touched.
    transportPicker->setEnabled(shown.guestTools.enabled);
    toggle(devices.rows, "Serial Console", "", shown.serialConsole, [](VMConfig& c, bool on) { c.serialConsole = on; },
           "Logs the guest's serial output to console.log in the VM folder; tarn console attaches to it.");
    devices.rows->addWidget(caption("Adding or removing a device needs a restart and discards saved memory state.", devices.box));

    auto usb = group("USB Devices", sections, parent);
    if (shown.usbPassthroughDevices.empty())
        usb.rows->addWidget(caption(kNoUSBDevices, usb.box, ui::NamedColour::secondaryLabel, TextStyle::caption));
    for (const auto& device : shown.usbPassthroughDevices) {
        QHBoxLayout* line = nullptr;
        auto* holder = row(usb.box, &line, 8);
        holder->setObjectName("USBDevice");
        line->addWidget(symbolOf("cable.connector", 14, ui::NamedColour::label, holder));
        line->addWidget(textLabel(device.name, TextStyle::body, ui::NamedColour::label, holder), 1);
        auto* remove = removeButton("Remove Device", holder);
        // Works like removing a shared folder: by a copied ID, against the current draft, with no
        // effect if the device is already gone.
        QObject::connect(remove, &QToolButton::clicked, this, [this, id = device.id] {
            sheet_.edit([&](VMConfig& c) {
                std::erase_if(c.usbPassthroughDevices, [&](const USBDeviceConfig& d) { return d.id == id; });
            });
        });
        line->addWidget(remove);
        usb.rows->addWidget(holder);
    }
    usb.rows->addWidget(caption("Attached automatically when plugged in while the VM runs. Attach others from the USB "
                                "button in the VM window.",
                                usb.box));
}

// Draws the NVRAM group from nvram_, which holds its own state apart from the draft, so edits here
// go to that object and not through sheet_.edit. The group shows one of four states, tested in
// order: unavailable, failed to load, still loading, or the list of variables with a row for
// adding one.
void VMSettingsView::nvramGroup(QVBoxLayout* sections, QWidget* parent)
{
    // Created when the group is first drawn and kept for later rebuilds. The fields are new each
    // time, so text typed so far has to live in this object to survive.
    if (!nvram_) {
        nvram_ = std::make_unique<MacNVRAMSection>(library_, sheet_.vmID());
        // The view owns the section, so the captured this stays valid for as long as the callback
        // can be reached through it. The revision is raised before the rebuild is requested, so
        // the rebuild already sees the new number.
        nvram_->changed = [this] {
            ++nvramRevision_;
            requestRebuild();
        };
    }
    // Updated on each build, before unavailableNow() is tested below, so the group matches the
    // VM's present state and not the one at creation.
    nvram_->setUnavailable(nvramUnavailable(sheet_.state()));
    auto box = group("NVRAM", sections, parent);
    auto& section = *nvram_;
    if (section.unavailableNow()) {
        box.rows->addWidget(textLabel(kNVRAMLiveNotice, TextStyle::body, ui::NamedColour::secondaryLabel, box.box, true));
    } else if (section.loadError()) {
        box.rows->addWidget(notice(*section.loadError(), false, box.box, "exclamationmark.triangle", TextStyle::body));
        // After a failed load there is no list to edit, so the add row and the footer are left out
        // too.
        return;
    } else if (!section.variables()) {
        box.rows->addWidget(textLabel("Loading…", TextStyle::caption, ui::NamedColour::secondaryLabel, box.box));
    } else {
        // An empty list differs from one that isn't there yet: it has been loaded, so the message
        // is followed by the row for adding a first variable.
        if (section.variables()->empty())
            box.rows->addWidget(textLabel(kNoNVRAMVariables, TextStyle::body, ui::NamedColour::secondaryLabel, box.box));
        const QFont mono = qtFont(TextStyle::body, currentTextScale(), std::nullopt, false, true);
        for (const auto& variable : *section.variables()) {
            QHBoxLayout* line = nullptr;
            auto* holder = row(box.box, &line, 8);
            holder->setObjectName("NVRAMVariable");
            auto* name = textLabel(variable.name, TextStyle::body, ui::NamedColour::label, holder);
            name->setFont(mono);
            name->setMinimumWidth(120);
            line->addWidget(name);
            // The text comes through the section and not straight from variable.value, because
            // editValue hands it what the user types under the variable's name, and a rebuild
            // would otherwise lose an edit not yet committed.
            auto* value = new QLineEdit(qs(section.shownValue(variable.name, variable.value)), holder);
            value->setObjectName(qs(variable.name));
            value->setPlaceholderText("Value");
            value->setFont(mono);
            // Typing only passes the text to the section under the variable's name; committing
            // waits for Return. The name is copied because the list may be replaced while the row
            // still exists.
            QObject::connect(value, &QLineEdit::textEdited, this, [this, n = variable.name](const QString& text) {
                if (nvram_) nvram_->editValue(n, text.toStdString());
            });
            // Passes the value as it was when the row was drawn, so the section can compare the
            // edit with it.
            QObject::connect(value, &QLineEdit::returnPressed, this, [this, n = variable.name, v = variable.value] {
                if (nvram_) nvram_->commitEdit(n, v);
            });
            line->addWidget(value, 1);
            auto* remove = removeButton("Remove Variable", holder);
            QObject::connect(remove, &QToolButton::clicked, this, [this, n = variable.name] {
                if (nvram_) nvram_->removeVariable(n);
            });
            line->addWidget(remove);
            box.rows->addWidget(holder);
        }
        QHBoxLayout* line = nullptr;
        auto* adding = row(box.box, &line, 8);
        // Both fields start from the section's newName and newValue, and the handlers below write
        // each key back there, so a half-entered variable survives a rebuild.
        auto* newName = new QLineEdit(qs(section.newName), adding);
        newName->setObjectName("NewVariableName");
        newName->setPlaceholderText("Name");
        newName->setFont(mono);
        newName->setMinimumWidth(120);
        auto* newValue = new QLineEdit(qs(section.newValue), adding);
        newValue->setObjectName("NewVariableValue");
        newValue->setPlaceholderText("Value");
        newValue->setFont(mono);
        auto* add = new QPushButton("Add", adding);
        add->setObjectName("AddVariable");
        add->setEnabled(section.canAdd());
        // The name field also updates the button in place, so Add becomes usable while typing
        // without a rebuild. The value field only stores its text.
        QObject::connect(newName, &QLineEdit::textEdited, this, [this, add](const QString& text) {
            if (!nvram_) return;
            nvram_->newName = text.toStdString();
            add->setEnabled(nvram_->canAdd());
        });
        QObject::connect(newValue, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (nvram_) nvram_->newValue = text.toStdString();
        });
        // canAdd() is asked again at the click, as the section may have changed since the button
        // was last enabled.
        QObject::connect(add, &QPushButton::clicked, this, [this] {
            if (nvram_ && nvram_->canAdd()) nvram_->addVariable();
        });
        line->addWidget(newName);
        line->addWidget(newValue, 1);
        line->addWidget(add);
        box.rows->addWidget(adding);
        // Offered only when the section says so; the click leaves the work to fillBootArgs.
        if (section.offersBootArgs()) {
            auto* bootArgs = new QPushButton("Add boot-args", box.box);
            bootArgs->setObjectName("AddBootArgs");
            bootArgs->setFlat(true);
            QObject::connect(bootArgs, &QPushButton::clicked, this, [this] {
                if (nvram_) nvram_->fillBootArgs();
            });
            box.rows->addWidget(bootArgs, 0, Qt::AlignLeft);
        }
    }
    // Reached in the unavailable, loading and loaded states; only the load error returns earlier.
    box.rows->addWidget(caption(kNVRAMFooter, box.box));
}

}  // namespace corvane::app

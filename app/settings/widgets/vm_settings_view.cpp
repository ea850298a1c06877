// The editor's frame: the 220-point section list with its badges and the
// add-device menu, the scrolling form with the running banner, the footer
// with the change-impact preview and Save, the confirmations, the Add Disk
// sheet and the resize popover.
#include "app/settings/widgets/settings_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>

#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace settings_view {

// The length goes along with the pointer, so a view cut out of a longer text converts right
// without a terminating zero. Bytes that aren't valid UTF-8 come out as replacement characters,
// not as an error.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

namespace {

// The symbols the editor's rows repeat (a drive, a remove button per row),
// drawn once while an editor lives rather than once per row.
std::map<std::string, QPixmap>& symbolCache()
{
    static std::map<std::string, QPixmap> cache;
    return cache;
}
// The constructor counts this up and the destructor down. Above zero, the symbol and measure
// tables fill; when it falls back to zero the destructor empties both, so neither static table
// holds pixmaps or sizes past the last editor.
int gLiveEditors = 0;

// The key joins name, pixel size and colour with its alpha: a 28 by 28 "info.circle" in opaque
// black is "info.circle/28x28/#ff000000". As the colour is part of it, a new palette leads to new
// entries instead of finding symbols in the old tint.
QPixmap cachedSymbol(std::string_view name, QSize size, const QColor& colour)
{
    std::string key(name);
    key += '/' + std::to_string(size.width()) + 'x' + std::to_string(size.height()) + '/' +
           colour.name(QColor::HexArgb).toStdString();
    auto& cache = symbolCache();
    if (const auto found = cache.find(key); found != cache.end()) return found->second;
    QPixmap pixmap = QPixmap::fromImage(ui::symbolImage(name, size, colour));
    // With no editor alive the pixmap is drawn and handed out but not kept, since nothing would
    // empty the table again until a later editor came and went.
    if (gLiveEditors > 0) cache.emplace(std::move(key), pixmap);
    return pixmap;
}

// What a label's text measures in its font: the rows repeat the same texts
// (a picker's title, a note under every disk), measured once while an
// editor lives rather than once per row and per layout pass.
struct LabelMeasure {
    // A default QSize is invalid, and that is how sizeHint() and minimumSizeHint() tell a size not
    // measured yet from a measured one. The heights go by width, because a wrapping text has a
    // different height at each.
    QSize hint;
    QSize minimum;
    std::map<int, int> heights;
};
// Shared by the measured labels. measured() hands out references into this map, which stay valid
// while other texts are added because std::map doesn't move its entries; a container that moves
// them on growth wouldn't do here.
std::map<QString, LabelMeasure>& labelMeasures()
{
    static std::map<QString, LabelMeasure> measures;
    return measures;
}

// Answers the layout's three size questions from the shared table and asks QLabel when the answer
// isn't there yet. Labels with the same text, font and wrapping share one entry, so nothing else
// that alters a label's size, such as a margin, may differ between them.
class MeasuredLabel final : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override
    {
        LabelMeasure& measure = measured();
        if (!measure.hint.isValid()) measure.hint = QLabel::sizeHint();
        return measure.hint;
    }
    QSize minimumSizeHint() const override
    {
        LabelMeasure& measure = measured();
        if (!measure.minimum.isValid()) measure.minimum = QLabel::minimumSizeHint();
        return measure.minimum;
    }
    int heightForWidth(int width) const override
    {
        LabelMeasure& measure = measured();
        if (const auto found = measure.heights.find(width); found != measure.heights.end()) return found->second;
        const int height = QLabel::heightForWidth(width);
        // Dragging the window's edge asks for the height at many widths. An entry holds 32 of
        // them; the next new width empties the map and starts it again, so it can't grow without
        // bound.
        if (measure.heights.size() >= 32) measure.heights.clear();
        measure.heights.emplace(width, height);
        return height;
    }

private:
    // Finds the entry for the label as it is now. The key is kept and made again when the text or
    // the font differs from the last call, which spares building the font's key at each layout
    // question. A made key holds at least the separator, so an empty one means none was made yet,
    // even for a label without text.
    LabelMeasure& measured() const
    {
        if (gLiveEditors <= 0) {
            // Without a live editor the table isn't used: the label measures afresh into its own
            // scratch entry, emptied at each call so that an old size can't be taken for the
            // present one.
            scratch_ = {};
            return scratch_;
        }
        if (key_.isEmpty() || text_ != text() || font_ != font()) {
            text_ = text();
            font_ = font();
            key_ = text_ + QChar(0x1f) + font_.key() + (wordWrap() ? QStringLiteral("/w") : QStringLiteral("/-"));
        }
        return labelMeasures()[key_];
    }

    mutable QString text_;
    mutable QFont font_;
    mutable QString key_;
    mutable LabelMeasure scratch_;
};

// The form's scrolling area takes the room the frame gives it: its own size
// hint would measure every row of the section at each layout pass.
class FormScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return {400, 300}; }
};

}  // namespace

// The label has a fixed size in points, so a symbol that is drawn late or differs in shape can't
// shift the row. Without a parent the colour comes from the default palette.
QLabel* symbolOf(std::string_view name, int size, ui::NamedColour tint, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    QPixmap pixmap =
        cachedSymbol(name, QSize(size * 2, size * 2), ui::namedColour(tint, parent ? parent->palette() : QPalette()));
    // Drawn at twice the size and marked with a ratio of 2: a 12-point symbol has 24 by 24 pixels
    // and still takes 12 points. The ratio is set on this copy, which detaches from the cached
    // pixmap, so the cached one keeps its ratio for other users such as the icons.
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    return label;
}

QLabel* textLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent, bool wraps,
                  std::optional<FontWeight> weight)
{
    auto* label = new MeasuredLabel(qs(text), parent);
    // The texts include names and messages from the configuration; as plain text, one with angle
    // brackets is shown as typed and not read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, currentTextScale(), weight));
    label->setWordWrap(wraps);
    // The plain label colour, or none, leaves the label with what it inherits from its parent;
    // another colour is set on the label itself.
    if (colour != ui::NamedColour::label && colour != ui::NamedColour::none) setLabelColour(label, colour);
    return label;
}

QLabel* wrappedLabel(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent)
{
    return textLabel(text, style, colour, parent, true);
}

// Adds the finished group to the sections' layout itself, so the caller just fills the returned
// rows. Their layout is installed on the framed box, which is why toggle(), picker() and
// valueRow() can find the parent for a new row with rows->parentWidget(). The header also names
// the holder, for finding the group among the page's children.
Group group(std::string_view header, QVBoxLayout* sections, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    holder->setObjectName(qs(header));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(textLabel(header, TextStyle::headline, ui::NamedColour::label, holder));
    auto* box = new QFrame(holder);
    box->setObjectName("GroupBox");
    box->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 12);
    rows->setSpacing(8);
    column->addWidget(box);
    sections->addWidget(holder);
    return {box, rows};
}

// The colour is resolved now and drawn into the pixmap, so the icon doesn't follow a later
// palette; the page is made again for that. The widget must not be null, as its palette is read
// unchecked.
QIcon tintedSymbol(std::string_view name, const QWidget* widget, ui::NamedColour colour)
{
    return QIcon(cachedSymbol(name, QSize(32, 32), ui::namedColour(colour, widget->palette())));
}

QLabel* caption(std::string_view text, QWidget* parent, ui::NamedColour colour, TextStyle style)
{
    auto* label = wrappedLabel(text, style, colour, parent);
    label->setObjectName("Caption");
    return label;
}

QWidget* titled(std::string_view title, std::string_view explanation, QWidget* parent)
{
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(textLabel(title, TextStyle::body, ui::NamedColour::label, block, true));
    if (!explanation.empty()) column->addWidget(caption(explanation, block));
    return block;
}

// The holder's object name tells an error from a warning, and a caller may rename it, as the
// footer does. The symbol stays at the top beside the first line, while the text takes the rest of
// the width and wraps. An empty symbol name picks the one that goes with the kind.
QWidget* notice(std::string_view text, bool error, QWidget* parent, std::string_view symbol, TextStyle style)
{
    QHBoxLayout* line = nullptr;
    auto* holder = row(parent, &line, 6);
    holder->setObjectName(error ? "Error" : "Warning");
    const auto colour = error ? ui::NamedColour::systemRed : ui::NamedColour::systemOrange;
    const std::string_view name =
        !symbol.empty() ? symbol : (error ? "xmark.octagon.fill" : "exclamationmark.triangle.fill");
    line->addWidget(symbolOf(name, 12, colour, holder), 0, Qt::AlignTop);
    line->addWidget(caption(text, holder, colour, style), 1);
    return holder;
}

QToolButton* removeButton(std::string_view tooltip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName("RemoveButton");
    button->setAutoRaise(true);
    button->setIcon(
        QIcon(cachedSymbol("minus.circle.fill", QSize(32, 32), ui::namedColour(ui::NamedColour::systemRed, parent->palette()))));
    button->setToolTip(qs(tooltip));
    return button;
}

// Makes the holder and its horizontal layout together and gives the layout back through the
// pointer, which must not be null. The holder is a child of the parent but in no layout of it yet:
// the caller has to add it, or it stays unplaced.
QWidget* row(QWidget* parent, QHBoxLayout** layout, int spacing)
{
    auto* holder = new QWidget(parent);
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(spacing);
    *layout = line;
    return holder;
}

}  // namespace settings_view

using namespace settings_view;

namespace {

// Held in a function so that it exists from the first use, whichever source calls first. It is
// empty until setSettingsPanelResponder() fills it, and while empty openPanel() shows a real file
// dialog.
SettingsPanelResponder& panelResponder()
{
    static SettingsPanelResponder responder;
    return responder;
}

QFrame* divider(QWidget* parent, bool vertical = false)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setObjectName("Divider");
    return line;
}

// A plain widget paints its Window colour when auto-fill is on, so both steps are needed. The
// palette is copied and one role changed, which leaves the text and button colours as inherited.
void fillBackground(QWidget* widget, ui::NamedColour colour)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, ui::namedColour(colour, widget->palette()));
    widget->setPalette(palette);
}

}  // namespace

void setSettingsPanelResponder(SettingsPanelResponder responder) { panelResponder() = std::move(responder); }

QWidget* makeVMSettingsView(VMLibrary& library, const std::string& vmID, QWidget* parent)
{
    // An identifier that doesn't read as one edits no VM: the empty view.
    const UUID id = UUID::parse(vmID).value_or(UUID());
    return new VMSettingsView(library, id, parent);
}

// Gives null for a null widget and for one that isn't the settings view. The sheet is a member of
// the view, so the pointer must not be kept longer than the view.
VMSettingsSheet* settingsSheetOf(QWidget* view)
{
    auto* settings = dynamic_cast<VMSettingsView*>(view);
    return settings ? &settings->sheet() : nullptr;
}

// Null also while the view holds no such section. The object comes and goes with what is shown:
// buildSection() drops it outside the advanced section of a macOS guest and buildFrame() drops it
// when the draft is gone, so ask again instead of keeping the pointer.
MacNVRAMSection* nvramSectionOf(QWidget* view)
{
    auto* settings = dynamic_cast<VMSettingsView*>(view);
    return settings ? settings->nvram() : nullptr;
}

// The order matters: the editor is counted first so that the first page's symbols and measures are
// kept, the bridge exists before a callback can reach it, and the holder is there before refresh()
// puts a page in it. The callbacks capture the view and are cut again in the destructor.
VMSettingsView::VMSettingsView(VMLibrary& library, const UUID& vmID, QWidget* parent)
    : QWidget(parent), library_(library), sheet_(library, vmID)
{
    setObjectName("VMSettingsView");
    // Its form scrolls, so the footer with Save stays in sight under it.
    setProperty(kFitsVisibleHeight, true);
    ++gLiveEditors;
    setFont(rootFont(currentTextScale()));
    // Out of sight (another tab of the page) the editor waits: the state
    // refresh notifies the library every 5 s, mostly of nothing it shows.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); }, HiddenRefresh::whenShown);
    sheet_.changed = [this] { requestRebuild(); };
    sheet_.showImagePanel = [this] {
        openPanel({false, true, {"iso", "img", "raw", "dmg"}, ""},
                  [this](std::vector<std::string> paths) { sheet_.addStorageImages(paths); });
    };
    sheet_.showFolderPanel = [this] {
        openPanel({true, false, {}, "Share"}, [this](std::vector<std::string> paths) {
            // The folder and ISO panels let one path be chosen, so the first is taken. A panel
            // responder may answer with an empty list, and front() needs at least one element,
            // hence the check.
            if (!paths.empty()) sheet_.addSharedFolder(paths.front());
        });
    };
    sheet_.showISOPanel = [this] {
        openPanel({false, false, {"iso", "img", "raw", "dmg"}, ""}, [this](std::vector<std::string> paths) {
            if (!paths.empty()) sheet_.attachISO(paths.front());
        });
    };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    holder_ = new QWidget(this);
    auto* holderLayout = new QVBoxLayout(holder_);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(holder_);
    // The first picture is made at once; the load's own notice finds it
    // up to date.
    sheet_.changed = nullptr;
    sheet_.reloadFromLibrary();
    sheet_.changed = [this] { requestRebuild(); };
    refresh();
}

VMSettingsView::~VMSettingsView()
{
    // Emptied while this editor's labels still exist, which does them no harm: they hold their own
    // share of the pixmaps, and a measured label falls back to its scratch entry once the count is
    // zero.
    if (--gLiveEditors == 0) {
        symbolCache().clear();
        labelMeasures().clear();
    }
    // Members go after this body in reverse order, so the bridge is gone before nvram_ and sheet_
    // are. Their change callbacks lead to the bridge and are cut here, lest a late notice reach
    // one already destroyed.
    sheet_.changed = nullptr;
    if (nvram_) nvram_->changed = nullptr;
    if (deferred_) qApp->removeEventFilter(this);
    // The popover's close handler reads sheet_, so the popover goes while the sheet is whole, and
    // after the change callback was cut, so that a cancelled resize asks for no refresh of a view
    // that is going.
    popover_.reset();
}

// Only marks the frame and asks for a refresh; the new page is made in refresh(), not in the
// middle of the palette's event, which goes on to the widgets about to be replaced.
void VMSettingsView::changeEvent(QEvent* event)
{
    // The colours are set when the widgets are made: a new palette makes
    // the page again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        remakeFrame_ = true;
        bridge_->changed();
    }
    QWidget::changeEvent(event);
}

// Installed on the application while a remake waits, so it sees the events of other windows too.
// It runs before an event reaches its target, when focus and buttons may not have changed yet;
// therefore it just asks for a refresh, and userIsBusy() looks again there. Nothing is swallowed:
// the base class lets the event go on.
bool VMSettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // While a remake of the rows waits: the moments the user may be done.
    if (deferred_) {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::KeyRelease:
            bridge_->changed();
            break;
        case QEvent::Hide:
            // Menus and drop-downs are windows of their own, and their hiding may be the end of
            // what held up the rows. Hidden widgets inside a window are passed over, as they
            // happen often and say nothing about that.
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow()) bridge_->changed();
            break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VMSettingsView::requestRebuild() { bridge_->changed(); }

// A popup or a pressed mouse button counts wherever it is in the application, but focus counts
// just for a text editor inside the section's rows. A focused check box doesn't hold up a remake,
// since no typing, cursor or selection would be lost with it, and neither does a field in the
// resize popover.
bool VMSettingsView::userIsBusy() const
{
    if (QApplication::activePopupWidget()) return true;
    if (QApplication::mouseButtons() != Qt::NoButton) return true;
    auto* focused = QApplication::focusWidget();
    return focused && section_ && section_->isAncestorOf(focused) &&
           (qobject_cast<QLineEdit*>(focused) || qobject_cast<QPlainTextEdit*>(focused));
}

// The title comes first, so two sections never share a key; without a draft the key is empty. What
// a section's rows read besides the draft has to be added here or followed through onRefresh(),
// else a change of it leaves the old rows standing. Compared for equality and not read back, so
// its form may change freely.
std::string VMSettingsView::sectionKey() const
{
    const auto& draft = sheet_.draftConfig();
    if (!draft) return {};
    std::string key(sectionTitle(sheet_.selectedSection));
    key += '\n';
    // The run state counts only for the sections that read it.
    const auto state = sheet_.state();
    const bool readsState = sheet_.selectedSection == SettingsSection::storage ||
                            sheet_.selectedSection == SettingsSection::network ||
                            sheet_.selectedSection == SettingsSection::advanced;
    if (readsState) key += state ? std::to_string(static_cast<int>(*state)) : "-";
    key += '\n';
    switch (sheet_.selectedSection) {
    case SettingsSection::storage: key += std::to_string(sheet_.bootDiskReaderCount()); break;
    case SettingsSection::network:
        // Three adapters, the second disconnected, none busy and no error, give "101/-/" here. The
        // networks follow with identifier and label, so renaming one makes the rows with the
        // network choices again.
        for (const bool connected : sheet_.liveNICConnections) key += connected ? '1' : '0';
        key += '/' + (sheet_.busyNICIndex ? std::to_string(*sheet_.busyNICIndex) : std::string("-"));
        key += '/' + sheet_.nicError.value_or("") + '\n';
        for (const auto& network : library_.customNetworks()) key += network.id.string() + customNetworkLabel(network);
        break;
    case SettingsSection::cloudInit:
        if (const auto& loaded = sheet_.loadedConfig(); loaded && loaded->cloudInit) key += loaded->cloudInit->instanceID;
        break;
    case SettingsSection::advanced: key += std::to_string(nvramRevision_); break;
    default: break;
    }
    key += '\n';
    // The draft's text is made again only when the draft changed.
    if (!keyedDraft_ || !(*keyedDraft_ == *draft)) {
        // Comparing two configurations spares writing the JSON. An edit through bindText() asks
        // for the key twice, before and after; the first call usually finds the text still good,
        // so a keystroke writes it about once.
        keyedDraft_ = *draft;
        keyedDraftText_ = writeVMConfigJSON(*draft);
    }
    key += keyedDraftText_;
    return key;
}

// The caller takes the key before its edit and passes it here. If the rows showed A, the key
// before was A and is now B, then B is adopted and the next refresh leaves the field alone. If the
// key before was already C, something else had changed as well: A stays, and the refresh sees the
// difference and makes the rows again.
void VMSettingsView::absorbEdit(const std::string& before)
{
    if (sectionKey_ && *sectionKey_ == before) sectionKey_ = sectionKey();
}

// The updates run at the end of each refresh() with a frame, including the one that made the rows,
// so they needn't be called when added. The list is emptied before the old rows are deleted, which
// is why an update may hold plain pointers to widgets of its section.
void VMSettingsView::onRefresh(std::function<void()> update) { refreshers_.push_back(std::move(update)); }

void VMSettingsView::bindText(QLineEdit* field, std::function<void(VMConfig&, const std::string&)> store)
{
    // textEdited comes from the user's typing and not from setText(), so filling the field from
    // the draft isn't stored back as an edit.
    QObject::connect(field, &QLineEdit::textEdited, this, [this, store](const QString& text) {
        const std::string before = sectionKey();
        sheet_.edit([&](VMConfig& c) { store(c, text.toStdString()); });
        absorbEdit(before);
    });
}

void VMSettingsView::bindPlainText(QPlainTextEdit* editor, std::function<void(VMConfig&, const std::string&)> store)
{
    // This editor has no signal for typing alone: textChanged comes from setPlainText() too. Put
    // the first text in before binding, or filling the editor counts as an edit by the user.
    QObject::connect(editor, &QPlainTextEdit::textChanged, this, [this, editor, store] {
        const std::string before = sectionKey();
        sheet_.edit([&](VMConfig& c) { store(c, editor->toPlainText().toStdString()); });
        absorbEdit(before);
    });
}

// The box gets its state before the signal is connected, so showing the draft's value doesn't
// store it. Unlike the text fields, the edit isn't absorbed: a changed draft changes the key, and
// the next refresh makes the rows again, with those that depend on this box.
QCheckBox* VMSettingsView::toggle(QVBoxLayout* rows, std::string_view title, std::string_view explanation,
                                  bool checked, std::function<void(VMConfig&, bool)> store, std::string_view help)
{
    QHBoxLayout* line = nullptr;
    auto* holder = row(rows->parentWidget(), &line, 10);
    line->addWidget(titled(title, explanation, holder), 1);
    auto* box = new QCheckBox(holder);
    box->setObjectName(qs(title));
    box->setAccessibleName(qs(title));
    box->setChecked(checked);
    if (!help.empty()) {
        box->setToolTip(qs(help));
        holder->setToolTip(qs(help));
    }
    QObject::connect(box, &QCheckBox::toggled, this,
                     [this, store](bool on) { sheet_.edit([&](VMConfig& c) { store(c, on); }); });
    line->addWidget(box, 0, Qt::AlignTop | Qt::AlignRight);
    rows->addWidget(holder);
    return box;
}

QComboBox* VMSettingsView::picker(QVBoxLayout* rows, std::string_view title, const std::vector<std::string>& options,
                                  int current, std::function<void(int)> chosen)
{
    QHBoxLayout* line = nullptr;
    auto* holder = row(rows->parentWidget(), &line, 10);
    if (!title.empty()) line->addWidget(textLabel(title, TextStyle::body, ui::NamedColour::label, holder), 1);
    auto* combo = new QComboBox(holder);
    combo->setObjectName(qs(title));
    for (const auto& option : options) combo->addItem(qs(option));
    combo->setCurrentIndex(current);
    // activated comes from the user's choice and not from setCurrentIndex(), so the first
    // selection stores nothing. It also comes when the present option is picked again, so the
    // handler must bear being called without a change.
    QObject::connect(combo, &QComboBox::activated, this, [chosen](int index) { chosen(index); });
    // Without a title there is no label to take the width, so the drop-down fills the row; with
    // one it keeps its own size at the right.
    line->addWidget(combo, title.empty() ? 1 : 0);
    rows->addWidget(holder);
    return combo;
}

void VMSettingsView::valueRow(QVBoxLayout* rows, std::string_view title, std::string_view value, bool selectable)
{
    QHBoxLayout* line = nullptr;
    auto* holder = row(rows->parentWidget(), &line, 10);
    line->addWidget(textLabel(title, TextStyle::body, ui::NamedColour::label, holder));
    line->addStretch(1);
    auto* shown = textLabel(value, TextStyle::body, ui::NamedColour::secondaryLabel, holder);
    shown->setObjectName(qs(title));
    if (selectable) shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(shown);
    rows->addWidget(holder);
}

void VMSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The tab opens at the top of its section, wherever it was left. Not
    // for the window's own showing again (un-minimised): that keeps it.
    if (event->spontaneous()) return;
    // Makes stale a scroll position that buildSection() queued before this opening: it carries the
    // old count and is then dropped, instead of undoing the jump to the top below.
    ++openings_;
    if (form_) form_->verticalScrollBar()->setValue(0);
}

void VMSettingsView::rebuild() { refresh(); }

// Brings the page in step from the outside in: the frame, the adapter flags, the list, the banner,
// the rows, their live parts and the footer. The flags are asked for before the key is made, as
// they are part of it. The dialogs come last, since the resize popover may need the new form to
// open at.
void VMSettingsView::refresh()
{
    const bool present = sheet_.draftConfig().has_value();
    if (!page_ || present != framed_ || remakeFrame_) {
        remakeFrame_ = false;
        auto* old = page_;
        // With no key and no section on record the rows are made in the new frame at once, without
        // the check for a busy user: the widgets they would be kept for go with the old page. The
        // section pointer is cleared because its widget belongs to that page, so buildSection()
        // adds a new one instead of replacing it.
        sectionKey_.reset();
        sectionShown_.reset();
        refreshers_.clear();
        section_ = nullptr;
        page_ = buildFrame();
        holder_->layout()->addWidget(page_);
        if (old) {
            old->hide();
            // The old page may hold the widget whose signal led here. It is hidden at once but
            // deleted later, so that handlers still running in it can return first.
            old->deleteLater();
        }
    }
    if (framed_) {
        // The live adapter flags are read when the adapters come into view,
        // and again when the run state changes.
        const auto state = sheet_.state();
        if (isLiveState(state) && sheet_.selectedSection == SettingsSection::network &&
            (!nicsLoadedLive_ || state != lastState_)) {
            // Set before the load, and with the same state the next refresh skips it, so the
            // notice of the loaded flags can't start another load. Once the VM isn't live the mark
            // is taken back, and the next live state reads them anew.
            nicsLoadedLive_ = true;
            sheet_.loadNICConnections();
        }
        if (!isLiveState(state)) nicsLoadedLive_ = false;
        lastState_ = state;
        refreshSidebar();
        // The banner comes and goes above the rows.
        if (showsRunningBanner(state) && !banner_) {
            QHBoxLayout* line = nullptr;
            banner_ = row(formContent_, &line, 6);
            banner_->setObjectName("RunningBanner");
            banner_->setContentsMargins(20, 14, 20, 0);
            line->addWidget(symbolOf("info.circle", 14, ui::NamedColour::secondaryLabel, banner_));
            line->addWidget(
                textLabel(kRunningBanner, TextStyle::callout, ui::NamedColour::secondaryLabel, banner_, true), 1);
            // Index 0 puts it above the rows, which stay in place with their stretch; a banner
            // that comes while the user types doesn't cost them the editor.
            static_cast<QVBoxLayout*>(formContent_->layout())->insertWidget(0, banner_);
        } else if (!showsRunningBanner(state) && banner_) {
            banner_->hide();
            delete banner_;
            banner_ = nullptr;
        }
        const std::string key = sectionKey();
        if (!sectionKey_ || key != *sectionKey_) {
            // Waiting applies to the same section alone. A click on another one in the list may
            // arrive with the mouse button still down or a field of the old rows focused, and has
            // to be answered at once. While the rows wait, sectionKey_ keeps the old key, so each
            // refresh tries again.
            if (sectionShown_ == sheet_.selectedSection && userIsBusy()) {
                if (!deferred_) {
                    deferred_ = true;
                    qApp->installEventFilter(this);
                }
            } else {
                buildSection();
            }
        }
        // True after the rows were made, and also when the change was undone while they waited, so
        // that the shown rows are right again. Either way the application's events needn't be
        // watched any longer.
        if (deferred_ && sectionKey_ && key == *sectionKey_) {
            deferred_ = false;
            qApp->removeEventFilter(this);
        }
        // Runs over a copy, because an update that adds to the list or clears it would otherwise
        // pull the elements from under the loop.
        for (const auto& update : std::vector(refreshers_)) update();
        refreshFooter();
    }
    presentDialogs();
}

// Forgets the old frame's widgets first: that page may still exist for a moment, and nothing
// should write to it. Without a draft the pointers stay null, which is why refresh() touches the
// parts just when framed_ is set.
QWidget* VMSettingsView::buildFrame()
{
    sectionList_ = nullptr;
    listed_.clear();
    badges_.clear();
    addDeviceMenu_ = nullptr;
    form_ = nullptr;
    formContent_ = nullptr;
    banner_ = nullptr;
    impact_ = nullptr;
    failedNote_ = nullptr;
    revert_ = nullptr;
    save_ = nullptr;
    // The new footer starts with an empty preview. If the old text stayed on record,
    // refreshFooter() would find it unchanged and leave the preview empty.
    impactShown_.clear();
    framed_ = sheet_.draftConfig().has_value();
    if (!framed_) {
        // The NVRAM section belongs to a draft that is no longer there, so it goes along with the
        // frame.
        nvram_.reset();
        auto* empty = unavailablePanel(kVMMissingTitle, "questionmark.folder", "", holder_);
        empty->setObjectName("VMMissing");
        return empty;
    }
    auto* page = new QWidget(holder_);
    page->setObjectName("SettingsEditor");
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    columns->addWidget(sidebar(page));
    columns->addWidget(divider(page, true));

    auto* detail = new QWidget(page);
    fillBackground(detail, ui::NamedColour::controlBackground);
    auto* stack = new QVBoxLayout(detail);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    form_ = new FormScrollArea(detail);
    form_->setObjectName("SettingsForm");
    form_->setFrameShape(QFrame::NoFrame);
    form_->setWidgetResizable(true);
    form_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    formContent_ = new QWidget(form_);
    formContent_->setObjectName("SectionContent");
    auto* content = new QVBoxLayout(formContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    form_->setWidget(formContent_);
    stack->addWidget(form_, 1);
    stack->addWidget(divider(detail));
    stack->addWidget(footer(detail));
    columns->addWidget(detail, 1);
    return page;
}

// Needs a frame and a draft, as both are used unchecked; refresh() calls it when framed. The new
// rows are made completely before they take the old ones' place in the layout, and the old ones
// are deleted later, as one of their controls may have caused the remake.
void VMSettingsView::buildSection()
{
    // A copy, so that the references handed to the section's builder stay good even if the draft
    // is changed while the rows are made.
    const VMConfig shown = *sheet_.draftConfig();
    const bool sameSection = sectionShown_ == sheet_.selectedSection;
    // Rows made again for the section on display keep the user's place; another
    // section opens at its top.
    const int scrolled = sameSection && isVisible() ? form_->verticalScrollBar()->value() : 0;
    auto* old = section_;
    refreshers_.clear();
    // Kept while the advanced section of a macOS guest is made again, so a remake of the rows
    // doesn't throw away what it holds; dropped as soon as other rows are shown.
    if (sheet_.selectedSection != SettingsSection::advanced || shown.os != OSKind::macOS) nvram_.reset();
    section_ = new QWidget(formContent_);
    section_->setObjectName("SectionRows");
    auto* sections = new QVBoxLayout(section_);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(16);
    switch (sheet_.selectedSection) {
    case SettingsSection::general: generalSection(shown, sections, section_); break;
    case SettingsSection::display: displaySection(shown, sections, section_); break;
    case SettingsSection::storage: storageSection(shown, sections, section_); break;
    case SettingsSection::network: networkSection(shown, sections, section_); break;
    case SettingsSection::cloudInit: cloudInitSection(shown, sections, section_); break;
    case SettingsSection::sharing: sharingSection(shown, sections, section_); break;
    case SettingsSection::advanced: advancedSection(shown, sections, section_); break;
    }
    sections->addStretch(1);
    if (old) {
        // The focus leaves the old rows before they go, so that it doesn't
        // fall to whatever comes next in the window.
        if (auto* focused = QApplication::focusWidget(); focused && old->isAncestorOf(focused)) setFocus();
        old->hide();
        // replaceWidget() gives back the old widget's layout item, which is ours to delete; the
        // widget itself isn't deleted with it. The new rows get the old place below the banner
        // along with its stretch, so the stretch is set just once, in the branch for a first
        // section.
        delete formContent_->layout()->replaceWidget(old, section_);
        old->deleteLater();
    } else {
        formContent_->layout()->addWidget(section_);
        static_cast<QVBoxLayout*>(formContent_->layout())->setStretchFactor(section_, 1);
    }
    // Taken after the rows are made and not before, so that whatever the builders changed on the
    // way counts as shown and doesn't cause another remake.
    sectionKey_ = sectionKey();
    sectionShown_ = sheet_.selectedSection;
    auto* bar = form_->verticalScrollBar();
    if (!sameSection) bar->setValue(0);
    // Put back once the new rows have their size (on the next turn); not
    // when the tab was left and opened again meanwhile.
    if (scrolled > 0)
        QMetaObject::invokeMethod(
            form_,
            [this, view = QPointer<VMSettingsView>(this), bar = QPointer<QScrollBar>(bar), scrolled,
             opening = openings_] {
                // The view is tested before openings_ is read, as that is a member of it. The call
                // belongs to form_, so a frame replaced meanwhile takes the queued call with it.
                if (bar && view && openings_ == opening && isVisible()) bar->setValue(scrolled);
            },
            Qt::QueuedConnection);
}

QWidget* VMSettingsView::sidebar(QWidget* parent)
{
    auto* column = new QWidget(parent);
    column->setObjectName("SettingsSidebar");
    column->setFixedWidth(220);
    fillBackground(column, ui::NamedColour::controlBackground);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    sectionList_ = new QListWidget(column);
    sectionList_->setObjectName("SectionList");
    sectionList_->setFrameShape(QFrame::NoFrame);
    sectionList_->setAutoFillBackground(false);
    sectionList_->viewport()->setAutoFillBackground(false);
    sectionList_->setIconSize(QSize(16, 16));
    // The chosen row is marked quietly, so that its symbol stays visible.
    sectionList_->setStyleSheet(
        QString("QListWidget::item:selected { background: %1; }")
            .arg(ui::namedColour(ui::NamedColour::separator, sectionList_->palette()).name(QColor::HexArgb)));
    fillSidebarList();
    QObject::connect(sectionList_, &QListWidget::currentRowChanged, this, [this](int index) {
        // The row can be -1 when nothing is current. The comparison with the selected section
        // keeps a change that shows what is already chosen from selecting it again.
        if (index >= 0 && index < static_cast<int>(listed_.size()) &&
            listed_[static_cast<std::size_t>(index)] != sheet_.selectedSection)
            sheet_.select(listed_[static_cast<std::size_t>(index)]);
    });
    stack->addWidget(sectionList_, 1);
    stack->addWidget(divider(column));

    auto* menuButton = new QToolButton(column);
    menuButton->setObjectName("AddDeviceMenu");
    menuButton->setText(qs(kAddDeviceTitle));
    menuButton->setIcon(tintedSymbol("plus.circle.fill", column));
    menuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menuButton->setToolTip(qs(kAddDeviceHelp));
    addDeviceMenu_ = new QMenu(menuButton);
    addDeviceMenu_->setObjectName("AddDeviceItems");
    fillAddDeviceMenu();
    // The items follow the draft and the run state when the menu opens.
    QObject::connect(addDeviceMenu_, &QMenu::aboutToShow, this, [this] { fillAddDeviceMenu(); });
    menuButton->setMenu(addDeviceMenu_);
    auto* menuRow = new QWidget(column);
    auto* menuLayout = new QHBoxLayout(menuRow);
    menuLayout->setContentsMargins(14, 10, 14, 10);
    menuLayout->addWidget(menuButton);
    stack->addWidget(menuRow);
    return column;
}

// Needs a draft. listed_, badges_ and the list's rows are made together in one order, so that one
// index serves for the three: refreshSidebar() and the row handler rely on that.
void VMSettingsView::fillSidebarList()
{
    const VMConfig& draft = *sheet_.draftConfig();
    // Clearing and filling the list moves its current row. Without the blocker these moves would
    // go out as choices of the user and select another section.
    const QSignalBlocker quiet(sectionList_);
    sectionList_->clear();
    badges_.clear();
    listed_ = visibleSections(draft);
    for (const auto section : listed_) {
        auto* item = new QListWidgetItem(sectionList_);
        item->setSizeHint(QSize(200, 30));
        QHBoxLayout* line = nullptr;
        auto* holder = row(sectionList_, &line, 8);
        holder->setObjectName(qs(sectionTitle(section)));
        holder->setContentsMargins(10, 0, 10, 0);
        line->addWidget(symbolOf(sectionSymbol(section), 16, ui::NamedColour::accent, holder));
        line->addWidget(textLabel(sectionTitle(section), TextStyle::body, ui::NamedColour::label, holder), 1);
        auto* count = textLabel("", TextStyle::caption, ui::NamedColour::secondaryLabel, holder);
        count->setObjectName("Badge");
        line->addWidget(count);
        badges_.push_back(count);
        sectionList_->setItemWidget(item, holder);
    }
}

// Makes the list again just when the visible sections differ, and otherwise touches the badges
// alone. A count of zero hides the badge, and a text is set when it differs, which saves a layout
// pass on the many refreshes that change nothing.
void VMSettingsView::refreshSidebar()
{
    const VMConfig& draft = *sheet_.draftConfig();
    if (visibleSections(draft) != listed_) fillSidebarList();
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        const int badge = sectionBadgeCount(listed_[i], draft);
        const QString text = badge > 0 ? QString::number(badge) : QString();
        if (badges_[i]->text() != text) badges_[i]->setText(text);
        badges_[i]->setVisible(badge > 0);
    }
    const auto chosen = std::find(listed_.begin(), listed_.end(), sheet_.selectedSection);
    // With the third listed section selected this gives row 2. A selected section that isn't in
    // the list gives -1, which leaves no row marked. The row is then set with signals blocked, as
    // it follows the model and isn't a choice.
    const int row = chosen == listed_.end() ? -1 : static_cast<int>(chosen - listed_.begin());
    if (sectionList_->currentRow() != row) {
        const QSignalBlocker quiet(sectionList_);
        sectionList_->setCurrentRow(row);
    }
}

// Also called as the menu opens, hence the checks for the menu and the draft. clear() deletes the
// former actions together with their connections, so items can't double or call with an old kind.
void VMSettingsView::fillAddDeviceMenu()
{
    const auto& draft = sheet_.draftConfig();
    if (!addDeviceMenu_ || !draft) return;
    addDeviceMenu_->clear();
    for (const auto& item : addDeviceItems(*draft, sheet_.diskEditBlockReason())) {
        if (item.dividerBefore) addDeviceMenu_->addSeparator();
        auto* action = addDeviceMenu_->addAction(tintedSymbol(item.symbol, addDeviceMenu_), qs(item.title));
        action->setEnabled(item.enabled);
        // The action lives longer than this list of items, so its handler keeps the kind itself
        // and not a reference to the item.
        const auto kind = item.kind;
        QObject::connect(action, &QAction::triggered, this, [this, kind] { sheet_.chooseAddDevice(kind); });
    }
}

// Makes the footer's parts empty; refreshFooter() sets their texts, visibility and enabled state,
// and runs in the same refresh() that made the frame.
QWidget* VMSettingsView::footer(QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName("SettingsFooter");
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    impact_ = new QWidget(box);
    auto* lines = new QVBoxLayout(impact_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(10);
    stack->addWidget(impact_);
    failedNote_ = notice(kSaveFailedNote, true, box);
    failedNote_->setObjectName("SaveFailed");
    stack->addWidget(failedNote_);
    QHBoxLayout* line = nullptr;
    auto* buttons = row(box, &line, 8);
    line->addStretch(1);
    revert_ = new QPushButton("Revert", buttons);
    revert_->setObjectName("Revert");
    QObject::connect(revert_, &QPushButton::clicked, this, [this] { sheet_.revert(); });
    save_ = new QPushButton("Save", buttons);
    save_->setObjectName("Save");
    save_->setDefault(true);
    save_->setAutoDefault(true);
    // A default button answers Return just inside a dialog; in an ordinary window the shortcut is
    // what makes the key press Save.
    save_->setShortcut(Qt::Key_Return);
    QObject::connect(save_, &QPushButton::clicked, this, [this] {
        // The button's enabled state follows the draft at the next refresh, so it can lag behind
        // an edit by a moment; the sheet is asked again at the click.
        if (sheet_.canSave()) sheet_.save();
    });
    line->addWidget(revert_);
    line->addWidget(save_);
    stack->addWidget(buttons);
    return box;
}

// Three blocks can appear: the impact of unsaved changes, and, once there are none, the impact of
// the last save and the note on bridging. The first edit after a save thus takes the last two
// away, and the failure note is hidden when there is nothing left to save.
void VMSettingsView::refreshFooter()
{
    revert_->setEnabled(sheet_.isDirty());
    save_->setEnabled(sheet_.canSave());
    failedNote_->setVisible(sheet_.saveFailed && sheet_.isDirty());
    // The preview's lines, made again only when their texts change.
    struct Block {
        std::vector<ImpactLine> lines;
        const char* name;
    };
    std::vector<Block> blocks{{sheet_.pendingChangeImpact(), "ChangeImpact"}};
    if (!sheet_.isDirty() && sheet_.savedImpact) {
        auto lines = changeImpactSummary(*sheet_.savedImpact, sheet_.state() == VMRuntimeState::suspended);
        for (auto& line : lines) line.text = "Saved. " + line.text;
        blocks.push_back({std::move(lines), "SavedImpact"});
    }
    // Saved, but the fabric won't bridge it for this user yet: who may allow it.
    if (!sheet_.isDirty() && sheet_.bridgingNote)
        blocks.push_back({{ImpactLine{*sheet_.bridgingNote, true}}, "BridgingNotAllowed"});
    // One text stands for the whole preview, to compare with what is shown. A line "Needs a
    // restart" marked for restart in the first block adds "ChangeImpact!Needs a restart"; unmarked
    // it has a colon instead. The mark is included because the line's colour depends on it even
    // when the words stay the same.
    std::string shown;
    for (const auto& block : blocks)
        for (const auto& line : block.lines) shown += std::string(block.name) + (line.restart ? "!" : ":") + line.text + '\n';
    if (shown == impactShown_) return;
    impactShown_ = shown;
    auto* stack = impact_->layout();
    // takeAt() hands the layout item over, so it is deleted here, while the widget is a child of
    // impact_ and has to be removed by itself. Hiding it first keeps the old lines from showing
    // beside the new ones until the deletion runs.
    while (auto* item = stack->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& block : blocks) {
        if (block.lines.empty()) continue;
        auto* preview = new QWidget(impact_);
        preview->setObjectName(block.name);
        auto* column = new QVBoxLayout(preview);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        for (const auto& line : block.lines)
            column->addWidget(caption(line.text, preview,
                                      line.restart ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel,
                                      TextStyle::caption));
        stack->addWidget(preview);
    }
    impact_->setVisible(!shown.empty());
}

// ---- Confirmations, the Add Disk sheet and the resize popover ------------------------------

void VMSettingsView::presentDialogs()
{
    if (!dialogShown_ && sheet_.pendingDiskRemoval) {
        dialogShown_ = true;
        ui::Alert alert;
        alert.messageText = std::string(kDeleteDiskTitle);
        alert.informativeText = diskRemovalMessage(*sheet_.pendingDiskRemoval);
        alert.buttonTitles = {std::string(kDeleteDiskButton), "Cancel"};
        alert.destructiveButton = 0;
        alert.cancelButton = 1;
        // The alert hangs on the window and may outlast the view, for instance when another page
        // takes its place. The answer is then dropped.
        QPointer<VMSettingsView> self(this);
        ui::beginSheet(alert, window(), [self](ui::ModalResponse response) {
            if (!self) return;
            // Cleared before the answer is passed on, so that a request following from it can open
            // its own dialog. A response other than the first button counts as a refusal.
            self->dialogShown_ = false;
            self->sheet_.confirmDiskRemoval(response == ui::kAlertFirstButtonReturn);
        });
    } else if (!dialogShown_ && sheet_.pendingASIFConversion) {
        dialogShown_ = true;
        ui::Alert alert;
        alert.style = ui::AlertStyle::informational;
        alert.messageText = conversionTitle(*sheet_.pendingASIFConversion);
        alert.informativeText = std::string(kConversionMessage);
        alert.buttonTitles = {std::string(kConvertButton), "Cancel"};
        alert.cancelButton = 1;
        QPointer<VMSettingsView> self(this);
        ui::beginSheet(alert, window(), [self](ui::ModalResponse response) {
            if (!self) return;
            self->dialogShown_ = false;
            self->sheet_.confirmConversion(response == ui::kAlertFirstButtonReturn);
        });
    }
    if (sheet_.showAddDiskSheet && !addDiskShown_) showAddDiskSheet();
    if (sheet_.showResizePopover && (!popover_ || !popover_->isShown())) {
        // At the button that asked for it, else at the form.
        QWidget* anchor = resizeAnchor_ && resizeAnchor_->isVisible() ? resizeAnchor_.data() : nullptr;
        if (!anchor) anchor = form_;
        showResizePopover(anchor ? anchor : this);
    } else if (!sheet_.showResizePopover && popover_ && popover_->isShown()) {
        popover_->close();
    }
}

// The flag goes up before the dialog opens, so a refresh during the opening doesn't make another.
// The slider writes the size to the sheet as it moves, and Add confirms with what is stored there.
void VMSettingsView::showAddDiskSheet()
{
    addDiskShown_ = true;
    auto* dialog = new QDialog(window());
    dialog->setObjectName("AddDiskSheet");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedWidth(440);
    auto* stack = new QVBoxLayout(dialog);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);
    stack->addWidget(textLabel("Add Disk", TextStyle::title3, ui::NamedColour::label, dialog, false, FontWeight::semibold));
    stack->addWidget(textLabel("A new empty disk in the VM's folder.", TextStyle::callout,
                                 ui::NamedColour::secondaryLabel, dialog, true));
    auto* formBox = new QGroupBox(dialog);
    auto* formRows = new QHBoxLayout(formBox);
    formRows->addWidget(textLabel("Size", TextStyle::body, ui::NamedColour::label, formBox));
    auto* slider = new QSlider(Qt::Horizontal, formBox);
    slider->setObjectName("DiskSize");
    slider->setRange(1, 512);
    slider->setSingleStep(1);
    slider->setValue(static_cast<int>(sheet_.newDiskSizeGB));
    auto* value = textLabel(std::to_string(static_cast<int>(sheet_.newDiskSizeGB)) + " GB", TextStyle::body,
                              ui::NamedColour::label, formBox);
    value->setObjectName("DiskSizeText");
    value->setFixedWidth(70);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QObject::connect(slider, &QSlider::valueChanged, dialog, [this, value](int gb) {
        sheet_.newDiskSizeGB = gb;
        value->setText(QString::number(gb) + " GB");
    });
    formRows->addWidget(slider, 1);
    formRows->addWidget(value);
    stack->addWidget(formBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", dialog);
    cancel->setObjectName("Cancel");
    cancel->setAutoDefault(false);
    auto* add = new QPushButton("Add", dialog);
    add->setObjectName("Add");
    add->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(add);
    stack->addLayout(buttons);
    QPointer<VMSettingsView> self(this);
    // The view is told first and the dialog closed after. done() with Accepted sends no rejected
    // signal, so the handler below doesn't cancel the disk just added.
    QObject::connect(add, &QPushButton::clicked, dialog, [self, dialog] {
        if (self) {
            self->addDiskShown_ = false;
            self->sheet_.confirmAddDisk();
        }
        dialog->done(QDialog::Accepted);
    });
    // Comes for the Cancel button, for Escape and for closing the window, so one handler serves
    // the three. The sheet's own flag is checked because the request may have been withdrawn
    // already.
    QObject::connect(dialog, &QDialog::rejected, dialog, [self] {
        if (!self) return;
        self->addDiskShown_ = false;
        if (self->sheet_.showAddDiskSheet) self->sheet_.cancelAddDisk();
    });
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    ui::openSheet(dialog, window());
}

// Makes the content anew at each opening from the sheet's resize state, and puts it into one
// popover that is kept. The handlers belong to the content widget and end with it, which lets them
// hold plain pointers to its field, message and button.
void VMSettingsView::showResizePopover(QWidget* anchor)
{
    const ResizeState& state = sheet_.resize;
    auto* content = new QWidget;
    content->setObjectName("ResizePopover");
    content->setFixedWidth(340);
    fillBackground(content, ui::NamedColour::windowBackground);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(12);
    stack->addWidget(textLabel(state.title(), TextStyle::headline, ui::NamedColour::label, content, true));
    stack->addWidget(caption(state.explanation(), content, ui::NamedColour::secondaryLabel, TextStyle::caption));
    QHBoxLayout* line = nullptr;
    auto* sizeRow = row(content, &line, 6);
    auto* field = new QLineEdit(QString::number(static_cast<qulonglong>(state.newSize())), sizeRow);
    field->setObjectName("NewSize");
    field->setPlaceholderText("New Size");
    field->setFixedWidth(80);
    // Digits only: a letter or a sign never reaches the field.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), field));
    line->addWidget(field);
    line->addWidget(textLabel("GB", TextStyle::body, ui::NamedColour::label, sizeRow));
    line->addStretch(1);
    stack->addWidget(sizeRow);
    // The message's line is always there, so that the popover keeps its
    // height (and its title) whether a hint shows or not.
    auto* message = caption("", content, ui::NamedColour::systemOrange);
    message->setObjectName("ResizeMessage");
    message->setWordWrap(true);
    stack->addWidget(message);
    QHBoxLayout* buttonLine = nullptr;
    auto* buttons = row(content, &buttonLine, 8);
    buttonLine->addStretch(1);
    auto* cancel = new QPushButton("Cancel", buttons);
    cancel->setObjectName("Cancel");
    auto* apply = new QPushButton(buttons);
    apply->setObjectName("ApplyResize");
    buttonLine->addWidget(cancel);
    buttonLine->addWidget(apply);
    stack->addWidget(buttons);

    // The field takes whole numbers from 1 to 16384 only; anything else
    // keeps the previous value.
    auto refresh = [this, apply, message, content, field] {
        const ResizeState& now = sheet_.resize;
        const auto typed = parseWholeNumber(field->text().toStdString());
        // A text that isn't a size applies nothing, whatever was taken before.
        const bool taken = typed && *typed >= 1 && *typed <= 16384;
        apply->setText(qs(now.applyTitle()));
        apply->setEnabled(taken && now.canApply());
        const auto text = now.message();
        // A single space keeps the label one line high; an empty text would let the popover
        // shrink.
        message->setText(text ? qs(text->first) : QString(" "));
        setLabelColour(message, text && text->second ? ui::NamedColour::systemRed : ui::NamedColour::systemOrange);
        content->adjustSize();
        // On the first run the content isn't in the popover yet and is its own window, so there is
        // no frame to adjust. Later the frame follows when a longer message wraps onto more lines.
        if (auto* frame = content->window(); frame && frame != content) frame->adjustSize();
    };
    refresh();
    QObject::connect(field, &QLineEdit::textEdited, content, [this, refresh](const QString& text) {
        const auto value = parseWholeNumber(text.toStdString());
        if (value && *value >= 1 && *value <= 16384) sheet_.resize.newSizeGB = static_cast<double>(*value);
        refresh();
    });
    QObject::connect(field, &QLineEdit::editingFinished, content, [this, field, refresh] {
        // Replaces text that doesn't match the stored size, such as an empty field, "0" or "007",
        // by the number in force. The refresh then sets Apply by that number.
        if (field->text() != QString::number(static_cast<qulonglong>(sheet_.resize.newSize())))
            field->setText(QString::number(static_cast<qulonglong>(sheet_.resize.newSize())));
        refresh();
    });
    QObject::connect(cancel, &QPushButton::clicked, content, [this] { sheet_.cancelResize(); });
    QObject::connect(apply, &QPushButton::clicked, content, [this, field] {
        const auto typed = parseWholeNumber(field->text().toStdString());
        if (typed && *typed >= 1 && *typed <= 16384 && sheet_.resize.canApply())
            sheet_.applyResize(sheet_.resize.newSize());
    });

    if (!popover_) popover_ = std::make_unique<ui::Popover>(ui::PopoverBehavior::transient);
    // A click outside closes the popover with the sheet's flag still up, and the resize has to be
    // cancelled here, or the next refresh would open it again. When the flag fell first and
    // presentDialogs() closes the popover, there is nothing left to cancel.
    popover_->onDidClose = [this] {
        if (sheet_.showResizePopover) sheet_.cancelResize();
    };
    popover_->setContent(content);
    popover_->show(anchor, ui::RectEdge::maxY);
}

// With a responder set, the answer is taken at once and chosen runs before this returns; a
// responder that gives nothing stands for a dismissed panel. Otherwise the dialog opens without
// blocking and chosen runs later, or not at all if the user cancels.
void VMSettingsView::openPanel(const SettingsPanelRequest& request, std::function<void(std::vector<std::string>)> chosen)
{
    if (panelResponder()) {
        if (auto paths = panelResponder()(request)) chosen(*paths);
        return;
    }
    auto* panel = new QFileDialog(window());
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    if (request.folders) {
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
    } else {
        panel->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!request.extensions.empty()) {
            QString filter = "Disk images (";
            for (const auto& extension : request.extensions) filter += "*." + qs(extension) + " ";
            // Takes off the space after the last pattern: "iso" and "img" give "Disk images (*.iso
            // *.img)".
            filter.chop(1);
            panel->setNameFilter(filter + ")");
        }
    }
    if (!request.confirmTitle.empty()) panel->setLabelText(QFileDialog::Accept, qs(request.confirmTitle));
    // Connected with the view as context: the panel belongs to the window and may outlast the
    // view, whose end then cuts the connection, so the callbacks holding the view aren't run.
    QObject::connect(panel, &QFileDialog::filesSelected, this, [chosen](const QStringList& files) {
        std::vector<std::string> paths;
        for (const auto& file : files) paths.push_back(file.toStdString());
        if (!paths.empty()) chosen(std::move(paths));
    });
    panel->open();
}

}  // namespace corvane::app

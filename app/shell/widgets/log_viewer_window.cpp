/*
 * Shows a log file as a filtered list and keeps it current by polling. While the window shows, a
 * loop on the main queue awaits reload, which reads the file elsewhere and hands the snapshot to
 * applySnapshot; if that changed the state, refreshList filters the lines into the model. Typing
 * in the filter enters at refreshList directly, without a read. Coroutines that may outlast the
 * window reach it through the shared cell alive_, which the destructor sets to null.
 */
#include "app/shell/widgets/log_viewer_window.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

using namespace std::chrono_literals;
using ui::NamedColour;

// The visible lines as rows of an item model: one delegate draws them all,
// so a long log costs only the rows on screen.
class LogLinesModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    // `font` is the rows' font: every row is as wide as the widest line, so
    // that a long line is shown whole and the list scrolls sideways to it.
    void setLines(std::vector<std::string> lines, const QFont& font)
    {
        // The whole content is replaced as a reset, which also drops the list's selection;
        // refreshList therefore comes here after a read only when the state changed.
        beginResetModel();
        lines_ = std::move(lines);
        rowSize_ = rowSizeFor(lines_, font);
        endResetModel();
    }
    const std::vector<std::string>& lines() const { return lines_; }
    int rowCount(const QModelIndex& parent) const override
    {
        // A flat list: a valid parent is a row, and rows have no children.
        return parent.isValid() ? 0 : static_cast<int>(lines_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= static_cast<int>(lines_.size())) return {};
        const auto& line = lines_[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole) return qs(line);
        if (role == Qt::ForegroundRole) return ui::namedColour(logLineColour(line), QApplication::palette());
        // The same size for every row, as the list's uniform item sizes require.
        if (role == Qt::SizeHintRole) return rowSize_;
        return {};
    }

private:
    // The font is monospaced: the line of the most characters is the widest
    // (a wide character counts once, the margin covers a few).
    static QSize rowSizeFor(const std::vector<std::string>& lines, const QFont& font)
    {
        const QFontMetrics metrics(font);
        const std::string* longest = nullptr;
        std::size_t most = 0;
        for (const auto& line : lines) {
            std::size_t characters = 0;
            // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx.
            // An e with an acute accent is the bytes C3 A9: C3 counts, A9 masked with C0 gives 80
            // and doesn't, so the result is 1.
            for (const char byte : line) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80 ? 1 : 0;
            // The first line is taken even when it is empty, so longest stays null only when there
            // are no lines; of equally long lines the earliest is kept.
            if (!longest || characters > most) {
                longest = &line;
                most = characters;
            }
        }
        const int width = longest ? metrics.horizontalAdvance(qs(*longest)) : 0;
        // Two average characters and 8 pixels are the margin: text 700 wide with characters of 7
        // gives a row of 722.
        return QSize(width + 2 * metrics.averageCharWidth() + 8, metrics.height() + 1);
    }

    std::vector<std::string> lines_;
    QSize rowSize_;
};

// Only builds the widgets; the first read comes with showEvent. The cell alive_ holds this
// window's address, and a coroutine copies the shared pointer to the cell, so it can still ask
// after the window is gone. The parameter is moved from at once, so the body uses source_.
LogViewerWindow::LogViewerWindow(LogSource source, QWidget* parent)
    : SceneWidget(parent), source_(std::move(source)), alive_(std::make_shared<LogViewerWindow*>(this))
{
    setObjectName("log-viewer");
    setWindowTitle(qs(source_.title()));
    setMinimumSize(640, 420);
    resize(820, 560);
    const double scale = sceneTextScale();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    content_ = new QStackedWidget(this);
    missing_ = unavailablePanel("No Log Yet", "doc.text.magnifyingglass", missingLogPlaceholder(source_), content_);
    content_->addWidget(missing_);
    list_ = new QListView(content_);
    list_->setObjectName("LogLines");
    model_ = new LogLinesModel(list_);
    list_->setModel(model_);
    // The view measures one row and uses its size for all, so a long log isn't measured row by
    // row.
    list_->setUniformItemSizes(true);
    // Lines are shown whole: a long one is reached by scrolling sideways.
    list_->setTextElideMode(Qt::ElideNone);
    list_->setWordWrap(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSpacing(0);
    list_->setStyleSheet("QListView#LogLines { padding: 8px; }");
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setFont(qtFont(TextStyle::caption, scale, std::nullopt, false, true));
    QPalette palette = list_->palette();
    palette.setColor(QPalette::Base, ui::namedColour(NamedColour::textBackground, QApplication::palette()));
    list_->setPalette(palette);
    content_->addWidget(list_);
    content_->setCurrentWidget(list_);
    layout->addWidget(content_, 1);
    layout->addWidget(hairline(QFrame::HLine, this));

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    barLayout->setSpacing(10);
    auto* symbol = new QLabel(bar);
    symbol->setPixmap(symbolPixmap("line.3.horizontal.decrease.circle", 16, NamedColour::secondaryLabel));
    barLayout->addWidget(symbol);
    filter_ = new QLineEdit(bar);
    filter_->setPlaceholderText("Filter");
    filter_->setMaximumWidth(240);
    // False, because a new filter is no new line: Follow doesn't pull the list to its end while
    // the user types.
    QObject::connect(filter_, &QLineEdit::textChanged, this, [this] { refreshList(false); });
    barLayout->addWidget(filter_, 1);
    follow_ = new QCheckBox("Follow", bar);
    follow_->setChecked(true);
    follow_->setFont(qtFont(TextStyle::caption, scale));
    barLayout->addWidget(follow_);
    barLayout->addStretch(1);
    count_ = textLabel("0 lines", TextStyle::caption, NamedColour::secondaryLabel, bar);
    barLayout->addWidget(count_);
    auto* copy = new QToolButton(bar);
    copy->setObjectName("CopyVisibleLines");
    copy->setIcon(QIcon(symbolPixmap("doc.on.doc", 14, NamedColour::label)));
    copy->setToolTip("Copy visible lines");
    QObject::connect(copy, &QToolButton::clicked, this, [this] { copyVisibleLines(); });
    barLayout->addWidget(copy);
    auto* reveal = new QToolButton(bar);
    reveal->setObjectName("RevealLogFile");
    reveal->setIcon(QIcon(symbolPixmap("folder", 14, NamedColour::label)));
    reveal->setToolTip("Reveal log file in Finder");
    QObject::connect(reveal, &QToolButton::clicked, this, [this] { revealLogFile(); });
    barLayout->addWidget(reveal);
    layout->addWidget(bar);
}

LogViewerWindow::~LogViewerWindow()
{
    *alive_ = nullptr;
    // The cell is null by now, so a read that finishes after the cancel finds no window and drops
    // its snapshot.
    if (loop_) loop_.cancel();
}

std::vector<std::string> LogViewerWindow::visibleLines() const
{
    // Worked out anew from the state and the filter field on each call, so the list, the count and
    // the copied text follow the same rule.
    return visibleLogLines(state_.lines, filter_->text().toStdString());
}

QString LogViewerWindow::countText() const { return count_->text(); }

asio::awaitable<void> LogViewerWindow::reload()
{
    const auto file = source_.fileURL();
    // A copy in the coroutine's own frame: the window may be destroyed during the await, and after
    // it no member may be touched except through this cell.
    auto alive = alive_;
    // The file is read on the global queue, never the main one.
    auto work = [file] { return readLogSnapshot(file); };
    auto snapshot = co_await dispatch::runBlocking(std::move(work));
    if (*alive) (*alive)->applySnapshot(std::move(snapshot));
}

void LogViewerWindow::applySnapshot(LogSnapshot snapshot)
{
    const auto count = state_.lines.size();
    // When the state reports no change the list is left alone, which keeps the user's selection
    // and scroll position across idle reads.
    if (!state_.apply(std::move(snapshot))) return;
    refreshList(state_.lines.size() != count);
}

void LogViewerWindow::refreshList(bool linesChanged)
{
    content_->setCurrentWidget(state_.fileMissing ? missing_ : static_cast<QWidget*>(list_));
    auto visible = visibleLines();
    count_->setText(qs(logLineCountText(visible.size())));
    // Both positions are read before the model is reset and put back after it.
    const int scroll = list_->verticalScrollBar()->value();
    const int sideways = list_->horizontalScrollBar()->value();
    model_->setLines(std::move(visible), list_->font());
    // Follow moves to the end only when a read changed the number of lines; otherwise the old
    // position returns, held by the scroll bar within its range.
    if (linesChanged && follow_->isChecked()) list_->scrollToBottom();
    else list_->verticalScrollBar()->setValue(scroll);
    // Restored in both cases, so following new lines doesn't throw a reader of a long line back to
    // its start.
    list_->horizontalScrollBar()->setValue(sideways);
}

void LogViewerWindow::copyVisibleLines()
{
    auto& pasteboard = pasteboard::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(joinedLogLines(visibleLines()));
}

void LogViewerWindow::revealLogFile() { ui::revealInFileViewer(source_.fileURL().string()); }

void LogViewerWindow::showEvent(QShowEvent* event)
{
    SceneWidget::showEvent(event);
    if (loop_ && !loop_.isDone()) return;
    // The refresh loop lives while the window shows.
    loop_ = dispatch::spawn(dispatch::Queue::main(), [](std::shared_ptr<LogViewerWindow*> alive) -> asio::awaitable<void> {
        while (*alive && !dispatch::isCancelled()) {
            // The next wait starts only when the read is done, so reads of this loop never
            // overlap: a read of 0.3 s makes a round of 1.5 s.
            co_await (*alive)->reload();
            try {
                co_await dispatch::sleepFor(1200ms);
            } catch (const std::system_error&) {
                // An interrupted wait arrives as this exception and ends the loop quietly.
                co_return;
            }
        }
    }(alive_));
}

void LogViewerWindow::hideEvent(QHideEvent* event)
{
    SceneWidget::hideEvent(event);
    // Only the polling stops; the lines already read stay in the state and the list.
    if (loop_) loop_.cancel();
}

std::unique_ptr<SceneWindow> makeLogViewerWindow(const LogSource& source)
{
    return makeSceneWindow(new LogViewerWindow(source));
}

}  // namespace corvane::app

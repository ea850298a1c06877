#include "platform/ui/file_panel.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <QAbstractFileIconProvider>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QStringListModel>

#include "platform/ui/models/alert.h"
#include "platform/ui/sheet.h"

namespace corvane::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Icons and type texts from the entry's name and the kind its status gives;
// nothing here opens the entry. Stateless, so the gatherer thread of the
// panel's model may ask it too.
class UnreadEntryIcons final : public QAbstractFileIconProvider {
public:
    QIcon icon(IconType type) const override { return QAbstractFileIconProvider::icon(type); }
    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isRoot()) return icon(Drive);
        return icon(info.isDir() ? Folder : File);
    }
    QString type(const QFileInfo& info) const override
    {
        if (info.isRoot()) return QStringLiteral("Drive");
        if (info.isDir()) return QStringLiteral("Folder");
        if (!info.isFile()) return QStringLiteral("File");
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        if (mime.isDefault()) return QStringLiteral("File");
        return mime.comment();
    }
};

QAbstractFileIconProvider* unreadEntryIcons()
{
    // Never destroyed: a panel's gatherer thread may still ask it while the
    // panel goes away.
    static auto* provider = new UnreadEntryIcons;
    return provider;
}

// The kernel's own file systems: their files are views of the kernel, not
// documents, and some of them block a reader for good.
bool isKernelFileSystem(const std::filesystem::path& folder)
{
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x9fa0UL:      // proc
    case 0x62656572UL:  // sysfs
    case 0x64626720UL:  // debugfs
    case 0x74726163UL:  // tracefs
    case 0x73636673UL:  // securityfs
    case 0x1cd1UL:      // devpts
    case 0x27e0ebUL:    // cgroup
    case 0x63677270UL:  // cgroup2
    case 0xcafe4a11UL:  // bpf
    case 0x6e736673UL:  // nsfs
    case 0x42494e4dUL:  // binfmt_misc
    case 0x67596969UL:  // rpc_pipefs
    case 0x50495045UL:  // pipefs
    case 0x534f434bUL:  // sockfs
        return true;
    default: return false;
    }
}

// Completes the last part of the typed path from the names in its folder.
// Qt's own completer walks the panel's file model into the typed folder:
// in a large one (/proc, a folder of many thousand files) it filters the
// whole model again for every batch of entries the model takes in, so the
// typing stalls, and the keys typed meanwhile reach a popup that then puts
// its completion in beside them ("/proc/kmsgkmsg"). This one lists a folder
// once, by name and kind from the directory alone (no entry is opened), the
// first kMaxListed names at most, and offers the popup only the few names
// that begin with what was typed.
class FolderNameCompleter final : public QCompleter {
public:
    static constexpr std::size_t kMaxListed = 100000;
    static constexpr std::size_t kMaxOffered = 200;

    FolderNameCompleter(QFileDialog* panel, QLineEdit* field)
        : QCompleter(field), panel_(panel), offered_(new QStringListModel(this))
    {
        setModel(offered_);
        setCaseSensitivity(Qt::CaseSensitive);
        setModelSorting(QCompleter::CaseSensitivelySortedModel);
        setCompletionMode(QCompleter::PopupCompletion);
        setMaxVisibleItems(12);
        // Before the field asks the completer (it does right after this
        // signal), the names fit what is now typed.
        connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { follow(text); });
    }

    QStringList splitPath(const QString& path) const override { return {path.mid(path.lastIndexOf(u'/') + 1)}; }
    QString pathFromIndex(const QModelIndex& index) const override { return typedFolder_ + index.data().toString(); }

private:
    void follow(const QString& text)
    {
        const qsizetype slash = text.lastIndexOf(u'/');
        const QString typedFolder = text.left(slash + 1);
        const QString prefix = text.mid(slash + 1);
        QString folder = typedFolder;
        if (folder.startsWith(u'~')) folder = QDir::homePath() + folder.mid(1);
        if (!QDir::isAbsolutePath(folder)) folder = panel_->directory().absolutePath() + u'/' + folder;
        if (folder != listedFolder_) {
            listedFolder_ = folder;
            list(folder);
        }
        typedFolder_ = typedFolder;
        // The names that begin with the prefix: a run of the sorted list.
        const auto first = std::lower_bound(names_.begin(), names_.end(), prefix);
        QStringList offered;
        for (auto at = first; at != names_.end() && at->startsWith(prefix) && std::size_t(offered.size()) < kMaxOffered;
             ++at)
            offered.push_back(*at);
        if (offered != offered_->stringList()) offered_->setStringList(offered);
    }

    void list(const QString& folder)
    {
        names_.clear();
        namespace fs = std::filesystem;
        std::error_code error;
        fs::directory_iterator entries(fs::path(folder.toStdString()), fs::directory_options::skip_permission_denied,
                                       error);
        for (; !error && entries != fs::directory_iterator() && names_.size() < kMaxListed; entries.increment(error)) {
            QString name = QString::fromStdString(entries->path().filename().string());
            // A folder completes with its slash, ready for the next part.
            std::error_code kind;
            if (entries->is_directory(kind)) name += u'/';
            names_.push_back(std::move(name));
        }
        std::sort(names_.begin(), names_.end());
    }

    QFileDialog* panel_;
    QStringListModel* offered_;
    std::vector<QString> names_;
    QString listedFolder_;
    QString typedFolder_;
};

// A panel that checks its target before it accepts it.
class SavePanel final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QStringList files = selectedFiles();
        // A folder's name typed and confirmed opens that folder.
        if (!files.isEmpty() && !QFileInfo(files.first()).isDir()) {
            if (const auto refusal = saveTargetRefusal(std::filesystem::path(files.first().toStdString()))) {
                Alert alert;
                alert.style = AlertStyle::warning;
                alert.messageText = "The File Can't Be Saved There";
                alert.informativeText = *refusal;
                alert.buttonTitles = {"OK"};
                beginSheet(alert, this, [](ModalResponse) {});
                return;
            }
        }
        QFileDialog::accept();
    }
};

}  // namespace

void showEntriesUnread(QFileDialog* panel)
{
    panel->setIconProvider(unreadEntryIcons());
}

std::optional<std::string> saveTargetRefusal(const std::filesystem::path& target)
{
    const std::string shown = "\xE2\x80\x9C" + target.string() + "\xE2\x80\x9D";
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return shown + " isn't a regular file; choose another name or folder.";
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (isKernelFileSystem(folder))
        return shown + " lies in a folder of the system's kernel; choose one of your own folders.";
    return std::nullopt;
}

QFileDialog* openSavePanel(QWidget* parent, const SavePanelRequest& request,
                           std::function<void(std::optional<std::filesystem::path>)> done)
{
    auto* panel = new SavePanel(parent, qs(request.title));
    if (!request.objectName.empty()) panel->setObjectName(qs(request.objectName));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    // Before the panel lists any folder.
    showEntriesUnread(panel);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    if (!request.nameFilter.empty()) panel->setNameFilter(qs(request.nameFilter));
    // A bare file name is proposed in the user's home, not in whatever
    // folder the process was started from.
    if (!std::filesystem::path(request.proposedName).has_parent_path()) panel->setDirectory(QDir::homePath());
    panel->selectFile(qs(request.proposedName));
    // The file name's field completes from a light listing of the typed
    // folder instead of the panel's file model.
    if (auto* field = panel->findChild<QLineEdit*>("fileNameEdit")) field->setCompleter(new FolderNameCompleter(panel, field));
    auto shared = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(done));
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [shared](const QString& file) {
        if (*shared) std::exchange(*shared, {})(std::filesystem::path(file.toStdString()));
    });
    QObject::connect(panel, &QFileDialog::rejected, panel, [shared] {
        if (*shared) std::exchange(*shared, {})(std::nullopt);
    });
    panel->open();
    return panel;
}

}  // namespace corvane::ui

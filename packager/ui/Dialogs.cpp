#include "ui/Dialogs.h"

#include "platform/Types.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>

#include <deque>
#include <exception>
#include <utility>

namespace velmora::ui {

namespace {

struct SeamState {
    bool capture = false;
    QStringList messages;
    std::deque<std::optional<QString>> answers;
    std::vector<seam::FileDialogRequest> requests;
    std::function<void(const QString&)> hook;
};

SeamState& state()
{
    static SeamState s;
    return s;
}

// "Caption|*.a;*.b|Other|*.*" -> "Caption (*.a *.b);;Other (*)". "*.*" means every file.
QString qtFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns)
            if (p == QLatin1String("*.*"))
                p = QStringLiteral("*");
        out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

// Points the dialog at a directory, or at a file's directory with the file preselected.
void startAt(QFileDialog& dlg, const QString& start)
{
    if (start.isEmpty())
        return;
    const QFileInfo fi(start);
    if (fi.isDir()) {
        dlg.setDirectory(start);
    } else {
        dlg.setDirectory(fi.absolutePath());
        dlg.selectFile(fi.fileName());
    }
}

QString seamAnswer(seam::FileDialogRequest request)
{
    auto& s = state();
    s.requests.push_back(std::move(request));
    if (s.answers.empty())
        return QString();
    QString answer;
    if (s.answers.front().has_value())
        answer = *s.answers.front();
    s.answers.pop_front();
    return answer;
}

// The file list's size and date columns in the window's locale: the file system model formats
// them with the machine's locale.
class LocaleColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files && role == Qt::DisplayRole && (index.column() == 1 || index.column() == 3)) {
            const QFileInfo info = files->fileInfo(mapToSource(index));
            if (index.column() == 3)
                return QLocale().toString(info.lastModified(), QLocale::ShortFormat);
            if (!info.isDir())
                return QLocale().formattedDataSize(info.size());
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// An open dialog that, with pathMustExist, refuses a file whose folder does not exist.
class OpenDialog : public QFileDialog {
public:
    OpenDialog(QWidget* parent, bool pathMustExist) : QFileDialog(parent), pathMustExist_(pathMustExist) {}

    void accept() override
    {
        const QStringList chosen = selectedFiles();
        if (pathMustExist_ && !chosen.isEmpty()) {
            const QFileInfo file(chosen.constFirst());
            const QString folder = file.absolutePath();
            if (!file.isDir() && !QFileInfo(folder).isDir()) {
                QMessageBox::warning(this, windowTitle(),
                                     QFileDialog::tr("%1\nDirectory not found.\nPlease verify the "
                                                     "correct directory name was given.")
                                         .arg(QDir::toNativeSeparators(folder)));
                return;
            }
        }
        QFileDialog::accept();
    }

private:
    bool pathMustExist_;
};

QString runFileDialog(QFileDialog& dlg, const QString& filter)
{
    dlg.setOption(QFileDialog::DontUseNativeDialog); // our zh_CN translation applies to it
    LocaleColumns columns;
    dlg.setProxyModel(&columns);
    // Every column as wide as its texts, each time a folder's entries have arrived.
    auto* files = qobject_cast<QFileSystemModel*>(columns.sourceModel());
    auto* view = dlg.findChild<QTreeView*>();
    if (files && view)
        QObject::connect(files, &QFileSystemModel::directoryLoaded, view, [view] {
            for (int column = 0; column <= 3; ++column)
                view->resizeColumnToContents(column);
        });
    if (!filter.isEmpty())
        dlg.setNameFilter(qtFilter(filter)); // the first entry is chosen
    const bool accepted = dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty();
    const QString chosen = accepted ? dlg.selectedFiles().constFirst() : QString();
    dlg.setProxyModel(nullptr); // before the proxy goes
    return chosen;
}

} // namespace

void ShowMessage(QWidget* parent, const QString& text)
{
    auto& s = state();
    if (s.capture) {
        s.messages << text;
        if (s.hook)
            s.hook(text);
        return;
    }
    QMessageBox box(parent);
    box.setWindowTitle(QGuiApplication::applicationDisplayName());
    box.setIcon(QMessageBox::NoIcon);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("确定(&O)"), QMessageBox::AcceptRole);
    box.exec();
}

QString OpenFileDialog(QWidget* parent, const QString& filter, const QString& startDir,
                       FileDialogOptions options)
{
    if (state().capture)
        return seamAnswer({seam::DialogKind::Open, filter, {}, startDir, options});
    OpenDialog dlg(parent, options.pathMustExist);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // Unless an existing file is asked for, a new name may be typed; the overwrite question
    // belongs to save dialogs only.
    dlg.setFileMode(options.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    startAt(dlg, startDir);
    return runFileDialog(dlg, filter);
}

QString SaveFileDialog(QWidget* parent, const QString& filter, const QString& defaultName,
                       const QString& startDir, FileDialogOptions options)
{
    if (state().capture)
        return seamAnswer({seam::DialogKind::Save, filter, defaultName, startDir, options});
    QFileDialog dlg(parent);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !options.overwritePrompt);
    startAt(dlg, startDir);
    if (!defaultName.isEmpty())
        dlg.selectFile(defaultName);
    return runFileDialog(dlg, filter);
}

QString DirectoryDialog(QWidget* parent, const QString& startDir)
{
    if (state().capture)
        return seamAnswer({seam::DialogKind::Directory, {}, {}, startDir, {}});
    QFileDialog dlg(parent);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::Directory);
    dlg.setOption(QFileDialog::ShowDirsOnly);
    if (!startDir.isEmpty())
        dlg.setDirectory(startDir);
    return runFileDialog(dlg, {});
}

namespace {
int guardDepth = 0;       // guarded handlers on the stack
int assigningAt = -1;     // guard depth of the innermost assignText running, -1 for none
std::exception_ptr handedOn; // from a handler that assignText ran

void show(QWidget* parent, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowMessage(parent, QString::fromUtf8(e.what()));
    } catch (...) {
        ShowMessage(parent, QStringLiteral("Unknown exception"));
    }
}
} // namespace

void Guarded(QWidget* parent, const std::function<void()>& body)
{
    struct Depth {
        Depth() { ++guardDepth; }
        ~Depth() { --guardDepth; }
    } depth;
    try {
        body();
    } catch (const velmora::BuildAbandoned&) {
        return; // the window was closed: nothing to say, the program ends
    } catch (...) {
        // Run by another handler's assignment: that handler stops at the assignment. A handler
        // dispatched while events are pumped has no assignment right below it and shows its own.
        if (guardDepth > 1 && assigningAt == guardDepth - 1) {
            if (!handedOn)
                handedOn = std::current_exception();
            return;
        }
        show(parent, std::current_exception());
    }
}

void assignText(const std::function<void()>& assignment)
{
    struct Mark {
        int saved = std::exchange(assigningAt, guardDepth);
        ~Mark() { assigningAt = saved; }
    } mark;
    assignment();
    if (handedOn)
        std::rethrow_exception(std::exchange(handedOn, nullptr));
}

namespace seam {

void setCapture(bool on)
{
    auto& s = state();
    s.capture = on;
    if (!on) {
        s.answers.clear();
        s.hook = nullptr;
    }
}

bool capturing() { return state().capture; }

QStringList takeMessages() { return std::exchange(state().messages, {}); }

void queueFileAnswer(std::optional<QString> answer) { state().answers.push_back(std::move(answer)); }

std::vector<FileDialogRequest> takeFileRequests() { return std::exchange(state().requests, {}); }

void onMessage(std::function<void(const QString&)> hook) { state().hook = std::move(hook); }

} // namespace seam

} // namespace velmora::ui

#pragma once
// Message boxes and file dialogs of the tool, with seams so tests can answer them.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace velmora::ui {

// Modal box with the text and one "确定(&O)" button; returns when it is closed.
void ShowMessage(QWidget* parent, const QString& text);

// Options of the file dialogs; none set is the dialogs' plain default.
struct FileDialogOptions {
    bool overwritePrompt = false; // ask before a chosen existing file is replaced (save dialogs)
    bool pathMustExist = false;   // the chosen file's directory must exist
    bool fileMustExist = false;   // only an existing file may be chosen (open dialogs)
};

// File dialogs; an empty result means cancelled. filter uses the "Caption|*.a;*.b|..." form,
// its first entry chosen. startDir may name a directory or a file in it (then preselected).
QString OpenFileDialog(QWidget* parent, const QString& filter, const QString& startDir = {},
                       FileDialogOptions options = {});
QString SaveFileDialog(QWidget* parent, const QString& filter, const QString& defaultName,
                       const QString& startDir = {}, FileDialogOptions options = {});
// Chooses an existing directory; empty when cancelled.
QString DirectoryDialog(QWidget* parent, const QString& startDir = {});

// Runs a handler body; an exception that leaves it is shown with its text, and the loop goes on
// (a BuildAbandoned, a build stopped by closing the window, is no failure and shows nothing).
// A handler run by an assignment that another handler makes (through assignText) hands its
// exception on instead: assignText rethrows it once the control holds its new text, so the
// outer handler stops there and its guard shows it, as if it had passed straight through.
void Guarded(QWidget* parent, const std::function<void()>& body);

// Makes an assignment to a control whose change handler may run nested; see Guarded.
void assignText(const std::function<void()>& assignment);

// Test seams. With capture on, ShowMessage records its text and returns at once, and the file
// dialogs take their answers from the queue (an empty optional, or an empty queue, means
// "cancel") and record what they were asked.
namespace seam {
void setCapture(bool on);
bool capturing();
QStringList takeMessages();
void queueFileAnswer(std::optional<QString> answer);

enum class DialogKind { Open, Save, Directory };
struct FileDialogRequest {
    DialogKind kind = DialogKind::Open;
    QString filter;
    QString defaultName;
    QString startDir;
    FileDialogOptions options;
};
std::vector<FileDialogRequest> takeFileRequests();

// Called (when set) each time a captured message box "opens", before ShowMessage returns.
void onMessage(std::function<void(const QString&)> hook);
} // namespace seam

} // namespace velmora::ui

#pragma once
// Message boxes and file dialogs of the tool, with seams so tests can answer them.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace velmora::ui {

// Modal box with the text and one "确定(&O)" button; returns when it is closed.
void ShowMessage(QWidget* parent, const QString& text);

// File dialogs; an empty result means cancelled. filter uses the "Caption|*.a;*.b|..." form.
QString OpenFileDialog(QWidget* parent, const QString& filter, const QString& startDir = {});
QString SaveFileDialog(QWidget* parent, const QString& filter, const QString& defaultName,
                       const QString& startDir = {});

// Runs a handler body; an exception that leaves it is shown with its text, and the loop goes on.
void Guarded(QWidget* parent, const std::function<void()>& body);

// Test seams. With capture on, ShowMessage records its text and returns at once, and the file
// dialogs take their answers from the queue (an empty optional means "cancel").
namespace seam {
void setCapture(bool on);
bool capturing();
QStringList takeMessages();
void queueFileAnswer(std::optional<QString> answer);
// Called (when set) each time a captured message box "opens", before ShowMessage returns.
void onMessage(std::function<void(const QString&)> hook);
} // namespace seam

} // namespace velmora::ui

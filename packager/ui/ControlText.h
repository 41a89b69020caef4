#pragma once
// The "Text" of the window's controls, read and assigned alike for every kind we use:
// QLineEdit, FileNameEdit, DirectoryEdit, QComboBox and QPlainTextEdit.
// Assigning the text a control already holds changes nothing and runs no change handler.
#include <QString>

class QComboBox;
class QWidget;

namespace velmora::ui {

QString controlText(QWidget* control);
// A drop-down list selects the item equal to the text with letter case ignored, or none
// (empty text) when no item matches; an editable combo box keeps any text and selects the
// matching item when there is one. Throws std::logic_error for other kinds of control.
void setControlText(QWidget* control, const QString& text);

// Index of the item equal to text with letter case ignored, -1 when none.
int matchingItem(const QComboBox* combo, const QString& text);

} // namespace velmora::ui

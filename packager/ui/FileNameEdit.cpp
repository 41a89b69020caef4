/*
 * Opens the file dialog with the field's filter and options. It starts at the typed path when that
 * path's directory exists, so the file is preselected, and otherwise at initialDir.
 */
#include "ui/FileNameEdit.h"

#include "platform/Paths.h"

namespace velmora::ui {

FileNameEdit::FileNameEdit(QWidget* parent) : ButtonEdit(parent) {}

QString FileNameEdit::dialogStart() const
{
    const std::string dir = path::directory(text().toStdString());
    if (path::directoryExists(dir))
        return text();
    return initialDir();
}

QString FileNameEdit::runDialog() { return OpenFileDialog(window(), filter_, dialogStart(), options_); }

} // namespace velmora::ui

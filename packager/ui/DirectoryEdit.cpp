/*
 * Opens the directory dialog at the typed directory when it exists, otherwise at initialDir, with
 * the top-level window as parent.
 */
#include "ui/DirectoryEdit.h"

#include "platform/Paths.h"
#include "ui/Dialogs.h"

namespace velmora::ui {

DirectoryEdit::DirectoryEdit(QWidget* parent) : ButtonEdit(parent) {}

QString DirectoryEdit::dialogStart() const
{
    return path::directoryExists(text().toStdString()) ? text() : initialDir();
}

QString DirectoryEdit::runDialog() { return DirectoryDialog(window(), dialogStart()); }

} // namespace velmora::ui

#pragma once
// What start-up gives the application before the window is built.
#include <QIcon>

namespace velmora::ui {

// MAINICON from the program's resources: every size of the application icon.
QIcon appIcon();

// Installs Qt's own Chinese texts (file dialogs, their questions, context menus) for the
// rest of the run; false when the translation is not installed.
bool installQtTranslation();

} // namespace velmora::ui

#pragma once
// What start-up gives the application before the window is built.
#include <QIcon>

class QWidget;

namespace velmora::ui {

// MAINICON from the program's resources: every size of the application icon.
QIcon appIcon();

// Installs Qt's own Chinese texts (file dialogs, their questions, context menus) for the
// rest of the run, with the few the installed catalogue lacks; false when the catalogue is
// not installed.
bool installQtTranslation();

// The window is Chinese whatever the machine's locale: dates, sizes and file types that Qt
// formats follow zh_CN from here on.
void useChineseLocale();

// Centres a top-level window in its screen's available area, first shrinking it to fit there
// when it is larger, frame included. Where the frame is known only once the window shows (a
// window manager's), the window is fitted again then if it does not lie inside the area.
void placeOnScreen(QWidget& window);

} // namespace velmora::ui

#pragma once
#include <QIcon>

namespace velmora::ui {

// MAINICON from the program's resources: every size of the application icon.
QIcon appIcon();

} // namespace velmora::ui

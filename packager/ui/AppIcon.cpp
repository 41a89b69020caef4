/*
 * Gathers the application icon's seven PNG sizes from resources into one QIcon.
 */
#include "ui/AppIcon.h"

namespace velmora::ui {

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 20, 24, 32, 40, 48, 256})
        icon.addFile(QStringLiteral(":/MAINICON/%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace velmora::ui

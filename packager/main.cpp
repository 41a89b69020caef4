// Start-up: application, icon, translation, the one main window, the event loop.
#include "VelmoraUnit.h"
#include "ui/Startup.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // Qt 6 scales windows from 96 dpi to the screen's resolution by itself, and a main
    // window is on the task bar by default.
    QApplication app(argc, argv);
    QApplication::setWindowIcon(velmora::ui::appIcon());
    velmora::ui::installQtTranslation();
    velmora::ui::useChineseLocale();

    VelmoraFrm = new TVelmoraFrm; // FormCreate runs at the end of its construction
    VelmoraFrm->show();
    QApplication::exec();
    delete VelmoraFrm;
    VelmoraFrm = nullptr;
    return 0;
}

// Start-up: application, icon, translation, the one main window, the event loop.
#include "VelmoraUnit.h"
#include "ui/AppIcon.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

int main(int argc, char* argv[])
{
    // Qt 6 scales windows from 96 dpi to the screen's resolution by itself, and a main
    // window is on the task bar by default.
    QApplication app(argc, argv);
    QApplication::setWindowIcon(velmora::ui::appIcon());

    // Qt's own Chinese texts: file dialogs, their overwrite question, context menus.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    VelmoraFrm = new TVelmoraFrm; // FormCreate runs at the end of its construction
    VelmoraFrm->show();
    QApplication::exec();
    delete VelmoraFrm;
    VelmoraFrm = nullptr;
    return 0;
}

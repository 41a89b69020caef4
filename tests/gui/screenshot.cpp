// Saves pictures of the window's two tabs, as a person would see them, to the directory given
// as the first argument (default: screenshots). Run under a display: scripts/screenshot.sh.
#include "VelmoraUnit.h"
#include "ui/Startup.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(velmora::ui::appIcon());
    velmora::ui::installQtTranslation();
    velmora::ui::useChineseLocale();

    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(outDir);

    TVelmoraFrm window;
    window.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();

    int failures = 0;
    // Where the window lies on the screen: inside the available area, centred.
    const QString screenFile = outDir + QStringLiteral("/screen.png");
    if (window.screen()->grabWindow(0).save(screenFile))
        std::printf("%s  window frame %d,%d %dx%d on %dx%d\n", qPrintable(screenFile), window.frameGeometry().x(),
                    window.frameGeometry().y(), window.frameGeometry().width(), window.frameGeometry().height(),
                    window.screen()->availableGeometry().width(), window.screen()->availableGeometry().height());
    else
        ++failures;

    const struct {
        QWidget* page;
        const char* file;
    } shots[] = {{window.TabSheet1, "deb.png"}, {window.TabSheet2, "win.png"}};
    for (const auto& shot : shots) {
        window.PageControl1->setCurrentWidget(shot.page);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        const QString file = outDir + QLatin1Char('/') + QLatin1String(shot.file);
        if (!window.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    }

    // The icon field's browse dialog, to see Qt's Chinese texts, the filter, dates and types.
    window.PageControl1->setCurrentWidget(window.TabSheet1);
    window.edtIcon->setInitialDir(QDir::currentPath() + QStringLiteral("/packager/resources"));
    const QString dialogFile = outDir + QStringLiteral("/dialog.png");
    QTimer::singleShot(500, [&] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            if (dialog->grab().save(dialogFile))
                std::printf("%s\n", qPrintable(dialogFile));
            else
                ++failures;
            dialog->close();
        } else {
            std::fprintf(stderr, "no dialog to take\n");
            ++failures;
        }
    });
    window.edtIcon->browse();
    return failures ? 1 : 0;
}

// The tool as a user runs it, closed in the middle of a build: the window in the real event
// loop, the build button clicked, and the window closed once the build has pumped `pumps`
// times. CloseDuringBuildTest runs it as a child process and looks at what it leaves.
//
//   velmora_close_child deb SRC PUMPS        builds SRC/demo.deb from SRC/demo and SRC/icon.png
//   velmora_close_child win SRC OUT PUMPS    builds the installer OUT from SRC
//
// Prints "closing after: LINE" (the last log line then), every box as "box: TEXT", and
// "loop returned" once the event loop has ended; exits 0.
#include "VelmoraUnit.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>

namespace seam = velmora::ui::seam;

int main(int argc, char** argv)
{
    const bool deb = argc == 4 && std::string(argv[1]) == "deb";
    if (!deb && !(argc == 5 && std::string(argv[1]) == "win")) {
        std::fputs("usage: velmora_close_child deb SRC PUMPS | win SRC OUT PUMPS\n", stderr);
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const QString src = QString::fromLocal8Bit(argv[2]);
    const int pumps = std::atoi(argv[argc - 1]);

    seam::setCapture(true);
    seam::onMessage([](const QString& text) { std::printf("box: %s\n", text.toUtf8().constData()); });
    auto* w = new TVelmoraFrm;
    if (deb) {
        velmora::ui::setControlText(w->edtExec, src + QStringLiteral("/demo"));
        velmora::ui::setControlText(w->edtIcon, src + QStringLiteral("/icon.png"));
    } else {
        velmora::ui::setControlText(w->DirectoryEdit1, src);
        velmora::ui::setControlText(w->edtRunExe, QStringLiteral("demo"));
        seam::queueFileAnswer(QString::fromLocal8Bit(argv[3]));
    }
    w->show();

    // A zero timer fires at every pump of the event loop.
    int pumped = 0;
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        const bool building = BuildScope::active();
        if (building && ++pumped < pumps)
            return;
        if (!building && pumped == 0)
            return; // the click has not come yet
        closer.stop();
        if (building) {
            const QStringList log = (deb ? w->memLog : w->Memo1)->toPlainText().split(u'\n');
            std::printf("closing after: %s\n", log.constLast().toUtf8().constData());
        } else {
            std::printf("the build ended first\n");
        }
        std::fflush(stdout);
        w->close();
    });
    closer.start();
    QTimer::singleShot(0, [&] { (deb ? w->btnBuild : w->btnBuild1)->click(); });

    const int status = QApplication::exec();
    std::printf("loop returned\n");
    delete w;
    return status;
}

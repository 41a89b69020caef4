#include "ui/Startup.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QTranslator>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstring>

namespace velmora::ui {

namespace {

// Texts Qt asks for that its installed Chinese catalogue leaves in English.
class MissingQtTexts : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                      int /*n*/) const override
    {
        static const struct {
            const char *context, *source, *text;
        } texts[] = {
            {"QAbstractFileIconProvider", "Folder", "文件夹"},
            {"QAbstractFileIconProvider", "Drive", "驱动器"},
            {"QAbstractFileIconProvider", "File", "文件"},
            {"QAbstractFileIconProvider", "%1 File", "%1 文件"},
        };
        for (const auto& t : texts)
            if (std::strcmp(context, t.context) == 0 && std::strcmp(source, t.source) == 0)
                return QString::fromUtf8(t.text);
        return {};
    }
};

} // namespace

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 20, 24, 32, 40, 48, 256})
        icon.addFile(QStringLiteral(":/MAINICON/%1.png").arg(size), QSize(size, size));
    return icon;
}

bool installQtTranslation()
{
    static QTranslator qtTexts;
    static MissingQtTexts missing;
    if (!qtTexts.isEmpty())
        return true;
    if (!qtTexts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // The one installed last is asked first: the catalogue, then what it lacks.
    QCoreApplication::installTranslator(&missing);
    return QCoreApplication::installTranslator(&qtTexts);
}

void useChineseLocale() { QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China)); }

namespace {

void fitInto(QWidget& window)
{
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = window.windowHandle() ? window.windowHandle()->frameMargins() : QMargins();
    window.resize(window.size().boundedTo(area.size().shrunkBy(frame)).expandedTo(window.minimumSize()));
    QRect outer(QPoint(), window.size().grownBy(frame));
    outer.moveCenter(area.center());
    // Larger than the area even at its smallest: the title and the menu stay on screen.
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
    window.move(outer.topLeft()); // a window's position is that of its frame
}

// A window manager's frame is known only once the window is shown: fits again then if needed.
class RefitWhenShown : public QObject {
public:
    RefitWhenShown(QWidget& window) : QObject(&window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && window_.isVisible()) {
            watched->removeEventFilter(this);
            const QScreen* screen = window_.screen();
            if (screen && !screen->availableGeometry().contains(window_.frameGeometry()))
                fitInto(window_);
            deleteLater();
        }
        return false;
    }

private:
    QWidget& window_;
};

} // namespace

void placeOnScreen(QWidget& window)
{
    fitInto(window);
    if (QWindow* handle = window.windowHandle())
        handle->installEventFilter(new RefitWhenShown(window));
}

} // namespace velmora::ui

// The window's fields, keyboard, placement and dialogs as a person meets them.
#include "WindowProbe.h"

#include "ui/ControlText.h"
#include "ui/Startup.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

using namespace Qt::StringLiterals;
using velmora::ui::controlText;
namespace seam = velmora::ui::seam;

namespace {

// Opening with WriteOnly truncates the file, so each call replaces what an earlier call wrote
// there. A failed open returns only from this helper, not from the calling test, which goes on and
// fails later at its own checks.
void writeText(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A value well past a QLineEdit's default limit of 32,767 characters, distinct per field.
QString longValue(QChar mark, int length = 70000) { return QString(length, mark) + u"-end"_s; }

} // namespace

// Every value is longer than a QLineEdit's default limit. For example, longValue(u's') is 70,000
// characters plus "-end", 70,004 in all, and each control must give back the whole text after a
// config load.
TEST_F(WindowTest, LoadedFieldsKeepValuesOfAnyLength)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString source = tmp.path() + u"/"_s + longValue(u's');
    // This pairs a control with its key in the config file and the exact text the control must
    // show after loading.
    struct Field {
        QWidget* control;
        const char* entry;
        QString value;
    };
    // Path values are built under source, whose own name is 70,004 characters long. The
    // executable's path therefore runs to the temporary path plus 1 + 70,004 + 1 + 70,004
    // characters.
    const Field deb[] = {
        {w->edtExec, "执行文件", source + u"/"_s + longValue(u'x')},
        {w->dirSource, "原目录", source},
        {w->fileOutput, "输出文件", longValue(u'o')},
        {w->edtIcon, "图标文件", source + u"/"_s + longValue(u'i') + u".png"_s},
        {w->edtAppName, "应用显示名", longValue(u'n')},
        {w->cbcategory, "类别", longValue(u'c')},
        {w->edtVersion, "版本", longValue(u'1')},
        {w->edtMaintainer, "维护者", longValue(u'm')},
    };
    const Field win[] = {
        {w->DirectoryEdit1, "待打包目录", tmp.path() + u"/"_s + longValue(u'd')},
        {w->edtRunExe, "主程序名称", longValue(u'r') + u".exe"_s},
        {w->edtWinAppName, "快捷方式名称", longValue(u'w')},
        {w->edtTargetInstalldirName, "安装目录", u"C:\\"_s + longValue(u't')},
    };
    // `fields` is taken as `const auto&` so that the same lambda serves both arrays, whatever
    // their lengths.
    auto load = [&](const char* section, const auto& fields) {
        // The file holds one "[section]" header, then an "entry=value" line per field, all in
        // UTF-8.
        QByteArray text = QByteArray("[") + section + "]\n";
        for (const Field& f : fields)
            text += QByteArray(f.entry) + "=" + f.value.toUtf8() + "\n";
        // Every call rewrites the same file, so each load sees only its own section.
        writeText(tmp.path() + u"/long.kvt"_s, text);
        w->LoadConfig(tmp.path() + u"/long.kvt"_s);
        for (const Field& f : fields) {
            SCOPED_TRACE(f.entry);
            // Comparing sizes first turns a truncated value into a short report of two numbers,
            // next to the full string comparison.
            EXPECT_EQ(controlText(f.control).size(), f.value.size());
            EXPECT_EQ(controlText(f.control), f.value);
        }
    };
    load("Linux配置", deb);
    // The Windows section is loaded with the second tab showing.
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    load("Win配置", win);
    // The fixture captures dialog boxes, so an empty list means neither load raised a message.
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(WindowTest, TabInTheDescriptionMovesTheFocus)
{
    w->show();
    w->activateWindow();
    // Key clicks reach the widget with focus only once the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // Loaded text keeps its own tabs.
    velmora::ui::setControlText(w->memDesc, u"a\tb"_s);
    w->memDesc->setFocus();
    ASSERT_TRUE(w->memDesc->hasFocus());
    // Tab moves the focus out of the description instead of being typed into it, so the loaded
    // "a\tb" stays as it was.
    QTest::keyClick(w->memDesc, Qt::Key_Tab);
    EXPECT_EQ(w->memDesc->toPlainText(), u"a\tb"_s);
    EXPECT_EQ(QApplication::focusWidget(), w->btnBuild) << "the build button is next";
    // Backtab goes to whichever widget now holds the focus and must lead back to the description.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), w->memDesc);
    EXPECT_EQ(w->memDesc->toPlainText(), u"a\tb"_s);
}

// Runs against the screen the test binary is given: the window lies inside its available area,
// centred, shrunk when its size does not fit (with QT_SCALE_FACTOR=2 on a 1280x1024 screen,
// 640x512 remain for a window designed 489x648 plus its menu bar).
TEST_F(WindowTest, WindowLiesCentredInsideTheScreen)
{
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QRect area = w->screen()->availableGeometry();
    const QRect frame = w->frameGeometry();
    SCOPED_TRACE(QStringLiteral("frame %1,%2 %3x%4 in %5x%6")
                     .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
                     .arg(area.width()).arg(area.height()).toStdString());
    EXPECT_TRUE(area.contains(frame));
    // A tolerance of one pixel allows for integer rounding in QRect::center.
    EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1);
    const int designed = 648 + w->menuBar()->height();
    // The design size is expected only when the screen has 8 pixels to spare beyond 648 plus the
    // menu bar. Otherwise, as with 512 available at scale 2, the window must be shorter than
    // designed.
    if (area.height() >= designed + 8)
        EXPECT_EQ(w->centralWidget()->size(), QSize(489, 648));
    else
        EXPECT_LT(w->height(), designed);
}

// Capture is off here, so real Qt dialogs appear. The default locale is saved before the Chinese
// one is set and restored afterwards, so later tests keep it.
class RealDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam::setCapture(false);
        velmora::ui::installQtTranslation();
        saved = QLocale();
        velmora::ui::useChineseLocale(); // as start-up does
    }
    void TearDown() override { QLocale::setDefault(saved); }
    QLocale saved;
};

// The machine's locale is not Chinese here (the test runs with LC_ALL=C.UTF-8).
TEST_F(RealDialog, OpenDialogSpeaksChineseAndRefusesAMissingFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir(tmp.path()).mkdir(u"sub"_s));
    writeText(tmp.path() + u"/a.txt"_s, "hello");
    const QLocale zh(QLocale::Chinese, QLocale::China);

    QMap<QString, QStringList> rows; // name -> size, type, date as the list shows them
    QStringList warnings;
    bool openAfterRefusal = false;
    bool listed = false;
    // As the dialog's own button does.
    const auto accept = [](QFileDialog* dlg) { QMetaObject::invokeMethod(dlg, "accept", Qt::DirectConnection); };
    // A zero timer fires once OpenFileDialog's modal loop is running, and then drives the dialog
    // from inside it.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        // Qt's own dialog is found through its child widgets' object names. Without them the
        // lambda only accepts.
        auto* view = dlg->findChild<QTreeView*>(u"treeView"_s);
        auto* name = dlg->findChild<QLineEdit*>(u"fileNameEdit"_s);
        if (view && name) {
            const QAbstractItemModel* model = view->model();
            // The file model fills in asynchronously, so this polls until both entries, "sub" and
            // "a.txt", are listed with a date in column 3.
            listed = QTest::qWaitFor([&] {
                const QModelIndex root = view->rootIndex();
                if (model->rowCount(root) != 2)
                    return false;
                for (int r = 0; r < 2; ++r)
                    if (model->index(r, 3, root).data().toString().isEmpty())
                        return false;
                return true;
            });
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < model->rowCount(root); ++r)
                rows[model->index(r, 0, root).data().toString()] = {model->index(r, 1, root).data().toString(),
                                                                     model->index(r, 2, root).data().toString(),
                                                                     model->index(r, 3, root).data().toString()};

            // A name under a folder that does not exist must be refused with a warning box. The
            // nested zero timer records and closes that box from inside its own modal loop.
            name->setText(tmp.path() + u"/missing/app"_s);
            QTimer::singleShot(0, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    warnings << box->text();
                    box->accept();
                }
            });
            accept(dlg);
            // After the refusal the dialog must still be open.
            openAfterRefusal = dlg->isVisible();
            name->setText(tmp.path() + u"/sub/new"_s); // the file itself need not exist
        }
        accept(dlg);
        // A reject makes sure OpenFileDialog returns even if the accept left the dialog open.
        if (dlg->isVisible())
            dlg->reject();
    });
    const QString chosen = velmora::ui::OpenFileDialog(nullptr, {}, tmp.path(), {true, true});

    EXPECT_TRUE(listed);
    const QDateTime modified = QFileInfo(tmp.path() + u"/a.txt"_s).lastModified();
    // "hello" is 5 bytes, shown in Chinese even though the machine's locale is C.
    EXPECT_EQ(rows.value(u"a.txt"_s).value(0), u"5 字节"_s);
    EXPECT_EQ(rows.value(u"a.txt"_s).value(2), zh.toString(modified, QLocale::ShortFormat));
    EXPECT_EQ(rows.value(u"sub"_s).value(1), u"文件夹"_s);
    EXPECT_EQ(warnings, QStringList{tmp.path() + u"/missing\n目录未找到。\n请检查指定的目录名是否正确。"_s});
    EXPECT_TRUE(openAfterRefusal);
    EXPECT_EQ(chosen, tmp.path() + u"/sub/new"_s);
}

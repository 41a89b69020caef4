// Saving and loading the tabs through the real window; file bytes written out by hand.
#include "WindowProbe.h"

#include "ui/ControlText.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

using namespace Qt::StringLiterals;
using velmora::ui::controlText;
using velmora::ui::setControlText;
namespace seam = velmora::ui::seam;

// Lets failing EXPECT_EQ checks on QByteArray, as in the save tests, print both sides as quoted
// text.
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << '"' << b.toStdString() << '"'; }

namespace {

// Each test gets its own temporary directory; every file a test writes or names lies below root.
class ConfigTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // ASSERT in SetUp ends the test here, before any file name is built on an empty root.
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
    }

    // Only joins the names; name may hold subdirectories such as "sub/tool.kvt", and nothing is
    // created.
    QString path(const QString& name) const { return root + u'/' + name; }
    static void put(const QString& p, const QByteArray& bytes)
    {
        QFile f(p);
        // An ASSERT in this void helper returns only from put, so the calling test goes on with
        // the file unwritten.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QByteArray get(const QString& p)
    {
        QFile f(p);
        // An unreadable file gives "(missing)" instead of empty bytes, so it cannot pass as a
        // match against an empty expectation.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Every text and box of both tabs, to show what a step left alone.
    QStringList snapshot() const
    {
        // Order is fixed: the 15 control texts, then the 3 box states, then the executable name. A
        // mismatch therefore shows by position which part a step changed.
        QStringList out;
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->edtExec, w->dirSource, w->fileOutput, w->edtIcon, w->edtAppName, w->cbcategory,
                 w->cbinstalldir, w->edtVersion, w->edtArch, w->edtMaintainer, w->memDesc,
                 w->DirectoryEdit1, w->edtRunExe, w->edtWinAppName, w->edtTargetInstalldirName})
            out << controlText(c);
        for (QCheckBox* b : {w->cbDesktopShortcut, w->cbStartMenuShortcut, w->cbRunApp})
            out << (b->isChecked() ? u"ticked"_s : u"clear"_s);
        // The executable name is read through the probe rather than from a control, so a step that
        // changes it without touching a field still shows.
        out << QString::fromStdString(VelmoraFrmProbe::execName(*w));
        return out;
    }

    QTemporaryDir tmp;
    QString root;
};

TEST_F(ConfigTest, DebLoadRunsTheHandlersInEntryOrder)
{
    // Only the source directory is made; the executable's "bin" directory is left missing on
    // purpose.
    ASSERT_TRUE(QDir(root).mkpath(u"src"_s));
    const QString src = root + u"/src/"_s;
    const QString file = path(u"deb.kvt"_s);
    put(file, (u"[Linux配置]\n"
               "执行文件="_s + src + u"bin/tool\n"_s   // its directory part does not exist
               + u"原目录="_s + src + u"\n"
               "输出文件=mypkg\n"
               "图标文件=/elsewhere/icon.png\n"
               "应用显示名=My Tool\n"
               "类别=development\n"
               "安装目录=HOME\n"
               "版本=2.0\n"
               "架构=AMD64\n"
               "维护者=Me <me@example.org>\n"
               "描述=\\:line one\\nline two\n"_s)
                  .toUtf8());

    // The hook records the fields at the moment the refusal message is shown, which shows what
    // earlier entries had already set.
    QStringList atMessage;
    seam::onMessage([&](const QString&) {
        atMessage = {w->edtExec->text(), w->dirSource->text(), w->fileOutput->text(),
                     w->edtIcon->text(), w->edtIcon->initialDir(), w->edtAppName->text()};
    });
    // The hook captures atMessage by reference, so it is cleared right after the load; a later
    // message would otherwise write into a dead local.
    w->LoadConfig(file);
    seam::onMessage(nullptr);

    // Exactly one message comes from the whole load: the icon lies outside the source directory,
    // and the message names that directory.
    EXPECT_EQ(seam::takeMessages(), QStringList{u"图标文件必须放在源目录中："_s + src});
    // When the icon is refused: executable, source and output name are loaded, the source
    // directory's handler has pointed the icon dialog at it, the display name is still the
    // one the executable gave.
    EXPECT_EQ(atMessage, (QStringList{src + u"bin/tool"_s, src, u"mypkg"_s, u"/elsewhere/icon.png"_s,
                                      src, u"tool"_s}));
    // The refused icon is cleared, but the initial directory that the source handler gave it
    // stays.
    EXPECT_EQ(w->edtIcon->text(), QString());
    EXPECT_EQ(w->edtIcon->initialDir(), src);
    // The executable's handler first set the display name to "tool"; the display name's own entry,
    // read later, replaces it.
    EXPECT_EQ(w->edtAppName->text(), u"My Tool"_s);
    EXPECT_EQ(w->fileOutput->text(), u"mypkg"_s);
    EXPECT_EQ(VelmoraFrmProbe::execName(*w), "tool");
    EXPECT_EQ(w->cbcategory->currentText(), u"development"_s);
    // Selecting by text also moves the index; this pins the category at index 1 of the list.
    EXPECT_EQ(w->cbcategory->currentIndex(), 1);
    // Upper-case entries select the lower-case items of the lists.
    EXPECT_EQ(w->cbinstalldir->currentText(), u"home"_s);
    EXPECT_EQ(w->edtArch->currentText(), u"amd64"_s);
    EXPECT_EQ(w->edtVersion->text(), u"2.0"_s);
    EXPECT_EQ(w->edtMaintainer->text(), u"Me <me@example.org>"_s);
    // Saved text starts with "\:" and uses "\n" for breaks; loading gives back two real lines.
    EXPECT_EQ(w->memDesc->toPlainText(), u"line one\nline two"_s);
}

TEST_F(ConfigTest, DropDownsSelectByLetterCaseIgnored)
{
    // A case holds the entry texts and the indexes expected for them. An index of -1 means no item
    // is selected.
    struct Case {
        QString installDir, arch;
        int installIndex, archIndex;
    } cases[] = {
        {u"HOME"_s, u"ARM64"_s, 1, 1},
        {u"Opt"_s, u"LoongArch64"_s, 0, 4},
        {u"usr"_s, u"sparc"_s, -1, -1},
    };
    const QString file = path(u"lists.kvt"_s);
    // The same file is rewritten for each case, so every load sees only these two entries. The
    // last case also shows that an unknown text clears the selection left by the case before it.
    for (const Case& c : cases) {
        put(file, (u"[Linux配置]\n安装目录="_s + c.installDir + u"\n架构="_s + c.arch + u'\n').toUtf8());
        w->LoadConfig(file);
        // The streamed text names the case that failed.
        EXPECT_EQ(w->cbinstalldir->currentIndex(), c.installIndex) << c.installDir.toStdString();
        EXPECT_EQ(w->edtArch->currentIndex(), c.archIndex) << c.arch.toStdString();
    }
}

TEST_F(ConfigTest, EqualExecutableRunsNoHandler)
{
    // The window already holds the executable that the file names, so loading sees no change to
    // that entry.
    setControlText(w->edtExec, u"/a/b/tool"_s);
    w->edtAppName->setText(u"typed"_s);
    const QString file = path(u"same.kvt"_s);
    put(file, u"[Linux配置]\n执行文件=/a/b/tool\n原目录=/a/b/\n输出文件=out\n应用显示名=Shown\n"_s.toUtf8());

    // The spies are attached only now, so they count just the signals emitted during the load.
    QSignalSpy appName(w->edtAppName, &QLineEdit::textChanged);
    QSignalSpy source(w->dirSource, &velmora::ui::DirectoryEdit::textChanged);
    w->LoadConfig(file);
    // One signal comes from the display name's own entry; a run of the executable's handler would
    // have added a second.
    EXPECT_EQ(appName.count(), 1); // only its own entry
    EXPECT_EQ(w->edtAppName->text(), u"Shown"_s);
    EXPECT_EQ(source.count(), 0);
    EXPECT_EQ(w->fileOutput->text(), u"out"_s);
    // The name derived from the preset executable survives, since no handler ran.
    EXPECT_EQ(VelmoraFrmProbe::execName(*w), "tool");
}

TEST_F(ConfigTest, WinLoadThroughTheMenu)
{
    const QString file = path(u"win.kvt"_s);
    // The file has both sections. Its Linux executable entry must not reach the Linux tab, because
    // the Windows tab is current.
    put(file, u"[Linux配置]\n执行文件=/deb/app\n\n"
              "[Win配置]\n主程序名称=C:\\Apps\\Setup.exe\n快捷方式名称=演示\n"
              "安装目录=C:\\Demo\n创建桌面快捷方式=1\n创建开始菜单快捷方式=true\n"
              "解压后运行主程序=10\n"_s.toUtf8());
    // The current tab decides which section a load reads.
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    // The queued path answers the next file dialog, so no real dialog appears.
    seam::queueFileAnswer(file);
    w->MenuItem3->trigger();

    // The menu asks for exactly one file: an open dialog with this filter that accepts only
    // existing files.
    const auto asked = seam::takeFileRequests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, seam::DialogKind::Open);
    EXPECT_EQ(asked[0].filter, u"*.kvt|*.kvt"_s);
    EXPECT_TRUE(asked[0].options.fileMustExist);
    // Only the file name part of the Windows path is kept.
    EXPECT_EQ(w->edtRunExe->text(), u"Setup.exe"_s);
    EXPECT_EQ(w->edtWinAppName->text(), u"演示"_s); // its entry replaces what the handler gave
    EXPECT_EQ(w->edtTargetInstalldirName->text(), u"C:\\Demo"_s);
    // Worked cases for the box entries: "1" and "10" tick their box, "true" leaves it clear.
    EXPECT_TRUE(w->cbDesktopShortcut->isChecked());
    EXPECT_FALSE(w->cbStartMenuShortcut->isChecked());
    EXPECT_TRUE(w->cbRunApp->isChecked());
    EXPECT_EQ(w->edtExec->text(), QString()); // the other tab is left alone
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(ConfigTest, DebFileOnWindowsTabEmptiesIt)
{
    ASSERT_TRUE(QDir(root).mkpath(u"pack"_s));
    setControlText(w->DirectoryEdit1, path(u"pack"_s));
    setControlText(w->edtRunExe, u"app.exe"_s);
    setControlText(w->edtTargetInstalldirName, u"C:\\App"_s);
    for (QCheckBox* b : {w->cbDesktopShortcut, w->cbStartMenuShortcut, w->cbRunApp})
        b->setChecked(true);
    setControlText(w->edtVersion, u"9.9"_s);
    const QString file = path(u"deb.kvt"_s);
    // Raw bytes, not a QString, make up this file.
    put(file, "[Linux\xE9\x85\x8D\xE7\xBD\xAE]\n\xE7\x89\x88\xE6\x9C\xAC=1.0\n");

    // With the Windows tab current and no Windows section in the file, every Windows field falls
    // back to its default.
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    QSignalSpy dir(w->DirectoryEdit1, &velmora::ui::DirectoryEdit::textChanged);
    w->LoadConfig(file);
    // The directory changes exactly once, straight to the empty string.
    ASSERT_EQ(dir.count(), 1);
    EXPECT_EQ(dir.at(0).at(0).toString(), QString());
    for (QWidget* c : std::initializer_list<QWidget*>{w->DirectoryEdit1, w->edtRunExe, w->edtWinAppName,
                                                       w->edtTargetInstalldirName})
        EXPECT_EQ(controlText(c), QString()) << c->objectName().toStdString();
    for (QCheckBox* b : {w->cbDesktopShortcut, w->cbStartMenuShortcut, w->cbRunApp})
        EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    // The Linux tab keeps its value although the file has a Linux section.
    EXPECT_EQ(w->edtVersion->text(), u"9.9"_s);
}

TEST_F(ConfigTest, CancelAndUnreadableFileChangeNothing)
{
    // A nonempty field makes any reset by a load visible in the snapshot.
    setControlText(w->edtExec, u"/a/b/tool"_s);
    const QStringList before = snapshot();

    // No path stands for a cancelled dialog; the dialog is still asked for once.
    seam::queueFileAnswer(std::nullopt);
    w->MenuItem3->trigger();
    EXPECT_EQ(seam::takeFileRequests().size(), 1u);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(seam::takeMessages().isEmpty());

    // A directory cannot be opened even as root; the default handler shows the error.
    const QString dir = path(u"dir.kvt"_s);
    ASSERT_TRUE(QDir(root).mkpath(u"dir.kvt"_s));
    seam::queueFileAnswer(dir);
    w->MenuItem3->trigger();
    // The expected text names the path and the system's reason.
    EXPECT_EQ(seam::takeMessages(), QStringList{u"Unable to open file \""_s + dir + u"\": Is a directory"_s});
    EXPECT_EQ(snapshot(), before);

    // A missing file gives every entry its default.
    seam::queueFileAnswer(path(u"none.kvt"_s));
    w->MenuItem3->trigger();
    EXPECT_EQ(w->edtExec->text(), QString());
    EXPECT_EQ(w->edtVersion->text(), QString());
    // The default for a drop-down is no selection.
    EXPECT_EQ(w->cbinstalldir->currentIndex(), -1);
}

// The real open dialog of 配置文件 > 打开 takes only an existing file: a mistyped name is refused
// there, with the dialog still open, and no field of the tab changes; an existing one loads.
TEST_F(ConfigTest, OpenDialogTakesOnlyExistingFiles)
{
    const QString file = path(u"win.kvt"_s);
    put(file, u"[Win配置]\n主程序名称=setup.exe\n"_s.toUtf8());
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    setControlText(w->edtRunExe, u"app.exe"_s);
    setControlText(w->edtTargetInstalldirName, u"C:\\App"_s);
    // Capture is off, so the menu shows the real file dialog instead of taking queued answers.
    seam::setCapture(false);

    const struct {
        QString typed;
        bool taken;
    } cases[] = {{path(u"wni.kvt"_s), false}, {file, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Taken per case, because the second case loads the file and changes the tab.
        const QStringList before = snapshot();
        QStringList warnings;
        bool openAfterAccept = false;
        // A zero timer fires inside the dialog's modal loop, which starts within trigger().
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            // Types the name into the dialog's own line edit, found by its object name.
            dlg->findChild<QLineEdit*>(u"fileNameEdit"_s)->setText(c.typed);
            // Queued before accept, so it runs inside the warning box's loop if accept opens one;
            // it records the text and closes the box.
            QTimer::singleShot(0, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    warnings << box->text();
                    box->accept();
                }
            });
            // DirectConnection calls accept at once. A refused name leaves the dialog open after
            // its warning.
            QMetaObject::invokeMethod(dlg, "accept", Qt::DirectConnection); // as its own button does
            // Still visible means the name was refused; reject then closes the dialog so trigger()
            // can return.
            openAfterAccept = dlg->isVisible();
            if (openAfterAccept)
                dlg->reject();
        });
        w->MenuItem3->trigger();
        EXPECT_EQ(openAfterAccept, !c.taken);
        EXPECT_EQ(warnings.size(), c.taken ? 0 : 1);
        if (!warnings.isEmpty()) {
            EXPECT_TRUE(warnings[0].contains(u"wni.kvt"_s)) << warnings[0].toStdString();
        }
        if (c.taken) {
            EXPECT_EQ(w->edtRunExe->text(), u"setup.exe"_s);
            // The file has no install directory entry, so loading empties the field.
            EXPECT_EQ(w->edtTargetInstalldirName->text(), QString());
        } else {
            EXPECT_EQ(snapshot(), before);
        }
    }
}

TEST_F(ConfigTest, SaveWritesEachTabsSection)
{
    ASSERT_TRUE(QDir(root).mkpath(u"src"_s));
    const QString src = root + u"/src/"_s;
    setControlText(w->edtExec, src + u"tool"_s);
    setControlText(w->edtIcon, src + u"icon.png"_s);
    setControlText(w->edtAppName, u"工具"_s);
    // Free text on a drop-down is saved as it stands, whether or not the list holds it.
    setControlText(w->cbcategory, u"Office;Network"_s);
    setControlText(w->cbinstalldir, u"home"_s);
    setControlText(w->edtArch, u"all"_s);
    setControlText(w->memDesc, u"First line\nC:\\path"_s);
    // A pack directory that does not exist is still saved.
    setControlText(w->DirectoryEdit1, u"/no/such/pack"_s);
    setControlText(w->edtRunExe, u"setup.exe"_s);
    setControlText(w->edtTargetInstalldirName, u"C:\\Demo"_s);
    w->cbStartMenuShortcut->setChecked(true);

    const QString file = path(u"sub/tool.kvt"_s);
    // Kind 1 writes the Linux section. The path's "sub" directory does not exist yet.
    w->SaveConfig(file, 1);
    // Derived values: the output name and the source directory come from the executable, and the
    // version defaults to "1.0.0". In the description a backslash is doubled, a line break becomes
    // "\n", and the text starts with "\:".
    const QByteArray deb = (u"[Linux配置]\n"
                            "执行文件="_s + src + u"tool\n"
                            "原目录="_s + src + u"\n"
                            "输出文件=tool\n"
                            "图标文件="_s + src + u"icon.png\n"
                            "应用显示名=工具\n"
                            "类别=Office;Network\n"
                            "安装目录=home\n"
                            "版本=1.0.0\n"
                            "架构=all\n"
                            "维护者="_s + w->edtMaintainer->text() + u"\n"
                            "描述=\\:First line\\nC:\\\\path\n"_s)
                               .toUtf8();
    EXPECT_EQ(get(file), deb);

    // Kind 2 appends the Windows section after a blank line and leaves the Linux bytes as they
    // were. The shortcut name "setup" is derived from "setup.exe".
    w->SaveConfig(file, 2);
    const QByteArray win = u"\n[Win配置]\n"
                           "待打包目录=/no/such/pack\n"
                           "主程序名称=setup.exe\n"
                           "快捷方式名称=setup\n"
                           "安装目录=C:\\Demo\n"
                           "创建桌面快捷方式=0\n"
                           "创建开始菜单快捷方式=1\n"
                           "解压后运行主程序=0\n"_s.toUtf8();
    EXPECT_EQ(get(file), deb + win);
    // Saving the Windows section again gives the same bytes, with no second copy of it.
    w->SaveConfig(file, 7); // any kind but 1 is the Windows tab
    EXPECT_EQ(get(file), deb + win);

    // Loaded into a fresh window, the file gives back every field.
    const QStringList saved = snapshot();
    // Replacing w destroys the old window, so the loads below start from default fields.
    w = std::make_unique<TVelmoraFrm>();
    // One load per tab is needed, since each load reads only the current tab's section.
    w->LoadConfig(file);
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    w->LoadConfig(file);
    EXPECT_EQ(snapshot(), saved);
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(ConfigTest, SaveIntoUncreatableDirectoryRaises)
{
    // A plain file named "plain" blocks the creation of "plain/sub".
    put(path(u"plain"_s), "x");
    const QString file = path(u"plain/sub/a.kvt"_s);
    // SaveConfig must throw a std::exception that names the directory it could not create;
    // returning normally is a failure.
    try {
        w->SaveConfig(file, 1);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), u"Could not create directory \""_s + path(u"plain/sub"_s) + u'"');
    }
}

} // namespace

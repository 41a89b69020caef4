// The Deb tab driven through the real window: fields, the build button, log and message boxes.
#include "VelmoraUnit.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include "DebTestUtil.h"

#include <QAction>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using debtest::q;
using debtest::run;
using debtest::TempDir;
using debtest::writeFile;
using velmora::ui::setControlText;
namespace seam = velmora::ui::seam;

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

class DebWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capture is switched on before the window exists, and takeMessages empties whatever an
        // earlier test left, so each test's first take holds only its own boxes.
        seam::setCapture(true);
        seam::takeMessages();
        src = tmp / "src";
        // The program is made executable (0755); its content is 10 bytes, while the icon below
        // holds the 3 bytes "png".
        writeFile(src + "/demo", "#!/bin/sh\n", debtest::fs::perms(0755));
        writeFile(src + "/icons/app.png", "png");
        // The window is created only after both files exist, so its fields can point at them
        // straight away.
        w = std::make_unique<TVelmoraFrm>();
    }
    void TearDown() override
    {
        // The window is destroyed before the message hook is cleared and capture is switched off,
        // so anything it shows while closing is still captured.
        w.reset();
        seam::onMessage({});
        seam::setCapture(false);
    }

    // What a user does: choose the program (which fills name, display name and source),
    // then the icon.
    void fill()
    {
        // Choosing the program fills fileOutput with "demo" and dirSource with src plus "/". The
        // icon set next must lie inside that source directory.
        setControlText(w->edtExec, qs(src + "/demo"));
        setControlText(w->edtIcon, qs(src + "/icons/app.png"));
    }

    // SkipEmptyParts drops the empty piece after a trailing line feed, so an empty log gives an
    // empty list.
    QStringList logLines() const { return w->memLog->toPlainText().split(u'\n', Qt::SkipEmptyParts); }

    // This walks the whole temporary tree and collects settings files (.kvt) as well as packages
    // (.deb), so "writes nothing" covers saved settings too.
    std::vector<std::string> debFiles() const
    {
        std::vector<std::string> out;
        for (const auto& e : debtest::fs::recursive_directory_iterator(tmp.path()))
            if (e.path().extension() == ".deb" || e.path().extension() == ".kvt")
                out.push_back(e.path().string());
        return out;
    }

    // tmp is declared first, so it is destroyed last: the window goes first, then the directory it
    // used is removed.
    TempDir tmp;
    std::string src;
    std::unique_ptr<TVelmoraFrm> w;
};

// Every line "hh:mm:ss - message", messages as given.
void expectLog(const QStringList& lines, const QStringList& messages)
{
    // "hh:mm:ss - " is 8 + 3 = 11 characters, which is why every message is compared from mid(11).
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d - "));
    // Asserting on the count keeps messages[i] in range, and a failure prints the whole log.
    ASSERT_EQ(lines.size(), messages.size()) << lines.join(u'\n').toStdString();
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(stamp.match(lines[i]).hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(lines[i].mid(11), messages[i]);
    }
}

} // namespace

TEST_F(DebWindow, CompleteBuild)
{
    fill();
    setControlText(w->memDesc, QStringLiteral("第一行\n第二行"));
    // Text from an earlier build must be cleared, because expectLog below requires exactly the
    // eight stage lines.
    w->memLog->setPlainText(QStringLiteral("an earlier build"));

    // While the build pumps events: every input is disabled and a second click starts nothing.
    bool sawDisabled = false, sawEnabled = false;
    // With an interval of 0, the timer fires at the first event pump inside the build. It samples
    // the inputs once, fires a second click and stops, so there is exactly one sample.
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const bool off = !w->btnBuild->isEnabled() && !w->btnBuild1->isEnabled() && !w->edtVersion->isEnabled() &&
                         !w->memDesc->isEnabled() && !w->DirectoryEdit1->isEnabled() && !w->MenuItem3->isEnabled();
        (off ? sawDisabled : sawEnabled) = true;
        w->btnBuildClick(); // as a queued click would
        probe.stop();
    });
    probe.start();
    // click() returns only when the whole build, with its pumps, has finished.
    w->btnBuild->click();

    EXPECT_TRUE(sawDisabled);
    EXPECT_FALSE(sawEnabled);
    // A single box proves that the re-entrant click started no second build.
    EXPECT_EQ(seam::takeMessages(), QStringList{QStringLiteral("完成！")});
    expectLog(logLines(), {QStringLiteral("开始原生打包..."), QStringLiteral("正在生成控制文件..."),
                           QStringLiteral("正在打包数据文件（放入 /opt/demo/）..."),
                           QStringLiteral("正在生成系统级桌面快捷方式..."), QStringLiteral("正在完成 tar 归档..."),
                           QStringLiteral("正在压缩数据文件..."), QStringLiteral("正在组装 DEB 文件..."),
                           QStringLiteral("打包成功！")});
    // Once the build is over, the inputs are enabled again.
    EXPECT_TRUE(w->btnBuild->isEnabled() && w->edtVersion->isEnabled() && w->MenuItem3->isEnabled());

    EXPECT_TRUE(debtest::fs::exists(src + "/demo.kvt")) << "settings saved beside the program";
    const std::string deb = src + "/demo.deb";
    const auto info = run("dpkg-deb --info " + q(deb));
    ASSERT_EQ(info.status, 0) << info.out;
    // The second line of the description is a control-file continuation line. dpkg-deb --info
    // indents it by one more space, giving two.
    for (const char* line : {" Package: demo\n", " Version: 1.0.0\n", " Architecture: arm64\n",
                             " Maintainer: Your Name <you@example.com>\n", " Description: 第一行\n  第二行\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    const auto contents = run("dpkg-deb --contents " + q(deb));
    // Only the 3-byte icon has size 3, so this checks that its entry is owned by root/root
    // whichever user ran the build.
    EXPECT_NE(contents.out.find("root/root         3 "), std::string::npos) << contents.out;
    EXPECT_NE(contents.out.find(" opt/demo/icons/app.png\n"), std::string::npos) << contents.out;
    const auto desktop = run("dpkg-deb --fsys-tarfile " + q(deb) + " | tar -xOf - usr/share/applications/demo.desktop");
    // The desktop entry keeps the description's line break as the two characters \n. Exec and Icon
    // point under /opt/demo, the install directory plus the package name.
    EXPECT_NE(desktop.out.find("\nName=demo\nComment=第一行\\n第二行\nExec=/opt/demo/demo\n"
                               "Icon=/opt/demo/icons/app.png\n"),
              std::string::npos)
        << desktop.out;
}

// What the walk leaves out is told in the Deb log, time-stamped like every line, during the
// data stage.
TEST_F(DebWindow, SkippedEntriesAreLogged)
{
    // This creates entries that the walk leaves out and returns the log messages expected for
    // them.
    const std::vector<std::string> skipped = velmora::test::makeSkippedEntries(src);
    fill();
    w->btnBuild->click();
    EXPECT_EQ(seam::takeMessages(), QStringList{QStringLiteral("完成！")});
    const QStringList lines = logLines();
    // ".{11}" skips the time stamp. The skipped-entry lines follow directly after this data-stage
    // line.
    const qsizetype data = lines.indexOf(QRegularExpression(QStringLiteral(".{11}正在打包数据文件.*")));
    ASSERT_GE(data, 0) << lines.join(u'\n').toStdString();
    // The order in which skipped entries are logged is not fixed, so both sides are sorted before
    // they are compared.
    QStringList told = lines.mid(data + 1, static_cast<qsizetype>(skipped.size()));
    for (QString& line : told)
        line = line.mid(11);
    told.sort();
    QStringList expected;
    for (const std::string& line : skipped)
        expected << qs(line);
    expected.sort();
    EXPECT_EQ(told, expected);
    // Once the skipped block is cut out, the same eight stage lines as a clean build must remain.
    expectLog(lines.mid(0, data + 1) + lines.mid(data + 1 + expected.size()),
              {QStringLiteral("开始原生打包..."), QStringLiteral("正在生成控制文件..."),
               QStringLiteral("正在打包数据文件（放入 /opt/demo/）..."), QStringLiteral("正在生成系统级桌面快捷方式..."),
               QStringLiteral("正在完成 tar 归档..."), QStringLiteral("正在压缩数据文件..."),
               QStringLiteral("正在组装 DEB 文件..."), QStringLiteral("打包成功！")});
}

TEST_F(DebWindow, RefusalsWriteNothing)
{
    // Each case edits a freshly filled window, then expects exactly one refusal box with the given
    // text.
    const struct {
        const char* what;
        std::function<void(TVelmoraFrm&)> edit;
        QString message;
    } cases[] = {
        {"all empty",
         [](TVelmoraFrm& w) {
             setControlText(w.edtExec, {});
             setControlText(w.edtIcon, {});
             setControlText(w.edtMaintainer, {});
             setControlText(w.memDesc, {});
         },
         QStringLiteral("请填写包名并选择源目录！")},
        {"name without source", [](TVelmoraFrm& w) { setControlText(w.dirSource, {}); setControlText(w.fileOutput, QStringLiteral("demo")); },
         QStringLiteral("请填写包名并选择源目录！")},
        {"empty icon", [](TVelmoraFrm& w) { setControlText(w.edtIcon, {}); }, QStringLiteral("请选择图标文件！")},
        {"empty maintainer", [](TVelmoraFrm& w) { setControlText(w.edtMaintainer, {}); }, QStringLiteral("请填维护者！")},
        {"empty description", [](TVelmoraFrm& w) { setControlText(w.memDesc, {}); }, QStringLiteral("请填描述！")},
        {"icon outside", [this](TVelmoraFrm& w) { setControlText(w.dirSource, qs(tmp / "other")); setControlText(w.fileOutput, QStringLiteral("demo")); },
         QStringLiteral("图标文件必须放在源目录中：") + qs(tmp / "other")},
        {"missing icon", [this](TVelmoraFrm& w) { setControlText(w.edtIcon, qs(src + "/icons/gone.png")); },
         QStringLiteral("图标文件不存在：") + qs(src + "/icons/gone.png")},
        {"bad name", [](TVelmoraFrm& w) { setControlText(w.fileOutput, QStringLiteral("de mo")); },
         QStringLiteral("包名无效：de mo")},
        {"bad version", [](TVelmoraFrm& w) { setControlText(w.edtVersion, QStringLiteral("v1")); },
         QStringLiteral("版本号无效：v1")},
        {"line break in a one-line field",
         [](TVelmoraFrm& w) { setControlText(w.edtMaintainer, QStringLiteral("A\nB")); },
         QStringLiteral("此字段不能包含换行：维护者")},
    };
    for (const auto& c : cases) {
        // A new window per case keeps the previous case's edits from leaking into this one.
        w = std::make_unique<TVelmoraFrm>();
        fill();
        c.edit(*w);
        // Boxes raised while filling or editing are dropped, so only the build's own box is
        // compared.
        seam::takeMessages();
        w->memLog->setPlainText(QStringLiteral("old"));
        w->btnBuild->click();
        EXPECT_EQ(seam::takeMessages(), QStringList{c.message}) << c.what;
        // The earlier "old" text is gone and no stage line was added.
        EXPECT_TRUE(w->memLog->toPlainText().isEmpty()) << c.what;
        // No .deb and no .kvt means the refusal came before the settings were saved.
        EXPECT_TRUE(debFiles().empty()) << c.what;
        EXPECT_TRUE(w->btnBuild->isEnabled() && w->edtExec->isEnabled()) << c.what;
    }
}

TEST_F(DebWindow, BuilderFailureThenAGoodBuild)
{
    fill();
    // A directory where the package goes: the archives are built, the package cannot be created.
    debtest::fs::create_directories(src + "/demo.deb");
    w->btnBuild->click();

    // Only this prefix is fixed; the system's error text after ": " varies, hence startsWith
    // below.
    const QString reason = QStringLiteral("Unable to create file \"") + qs(src + "/demo.deb") + QStringLiteral("\": ");
    const QStringList boxes = seam::takeMessages();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("打包失败: ") + reason)) << boxes[0].toStdString();
    const QStringList lines = logLines();
    ASSERT_FALSE(lines.isEmpty());
    // "打包失败: " is 6 characters. The last log line carries the same reason, prefixed with "错误: ".
    EXPECT_EQ(lines.back().mid(11), QStringLiteral("错误: ") + boxes[0].mid(6));
    EXPECT_EQ(lines.filter(QStringLiteral("打包成功！")).size(), 0);

    // The window is usable again.
    debtest::fs::remove(src + "/demo.deb");
    // The same window, with the obstacle removed, must build normally.
    w->btnBuild->click();
    EXPECT_EQ(seam::takeMessages(), QStringList{QStringLiteral("完成！")});
    // dpkg-deb --field prints only the value, followed by a line feed.
    EXPECT_EQ(run("dpkg-deb --field " + q(src + "/demo.deb") + " Package").out, "demo\n");
}

TEST_F(DebWindow, SettingsFailureStopsBeforeTheBuild)
{
    fill();
    debtest::fs::create_directories(src + "/demo.kvt"); // the settings file cannot be written
    w->memLog->setPlainText(QStringLiteral("old"));
    w->btnBuild->click();
    const QStringList boxes = seam::takeMessages();
    ASSERT_EQ(boxes.size(), 1);
    // Only the path is checked, because the wording of the write error is not fixed.
    EXPECT_TRUE(boxes[0].contains(qs(src + "/demo.kvt"))) << boxes[0].toStdString();
    // No stage line is written: the failed settings save ends the click first.
    EXPECT_TRUE(w->memLog->toPlainText().isEmpty());
    EXPECT_FALSE(debtest::fs::exists(src + "/demo.deb"));
    EXPECT_TRUE(w->btnBuild->isEnabled());
}

// A settings file whose 架构 names no item of the list leaves the list without a selection:
// refused, and nothing is written.
TEST_F(DebWindow, LoadedArchitectureOutsideTheListIsRefused)
{
    fill();
    const std::string settings = tmp / "sparc.kvt";
    // The settings are saved under tmp, not beside the program, so the later check for demo.kvt is
    // not disturbed.
    w->SaveConfig(qs(settings), 1);
    std::string text = debtest::readFile(settings);
    const auto arch = text.find("架构=arm64");
    ASSERT_NE(arch, std::string::npos) << text;
    // Only the architecture value is changed; every other setting stays as saved.
    text.replace(arch, std::string("架构=arm64").size(), "架构=sparc");
    writeFile(settings, text);
    w->LoadConfig(qs(settings));
    // -1 means the combo box has no selection after loading.
    ASSERT_EQ(w->edtArch->currentIndex(), -1);
    seam::takeMessages();
    w->btnBuild->click();
    // Nothing follows the colon, because the list has no selected text.
    EXPECT_EQ(seam::takeMessages(), QStringList{QStringLiteral("架构无效：")});
    EXPECT_TRUE(w->memLog->toPlainText().isEmpty());
    EXPECT_FALSE(debtest::fs::exists(src + "/demo.deb"));
    EXPECT_FALSE(debtest::fs::exists(src + "/demo.kvt"));
    // The loaded settings file itself is left unchanged.
    EXPECT_EQ(debtest::readFile(settings), text);
}

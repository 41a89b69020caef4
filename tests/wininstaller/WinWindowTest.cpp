// The Windows tab driven through the real window: the file list and the installer build.
#include "WindowProbe.h"
#include "../archive/ArchiveTestUtil.h"
#include "platform/Errors.h"
#include "ui/ControlText.h"

#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace seam = velmora::ui::seam;
using namespace Qt::StringLiterals;
using velmora::ui::setControlText;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// size checks in the tests then catch.
Bytes readFile(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& content)
{
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Reads an unsigned little-endian integer of `width` bytes starting at `at`: bytes 03 00 00 00
// with width 4 give 3. `at()` throws std::out_of_range rather than reading past the end of a short
// file. Width must be at most 8.
std::uint64_t le(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(b.at(at + static_cast<std::size_t>(i))) << (8 * i);
    return v;
}

// fromStdString decodes UTF-8, so the Chinese names written through std::string match the window's
// QString text.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Each test gets a fresh temporary tree with a `cwd` folder made current before the window is
// created, so any settings file the window writes lands in dir/cwd, where the tests look for it or
// check that it is absent.
class WinWindow : public WindowTest {
protected:
    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "velmora-winwin-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of `t` in place, which is why the path is copied into `dir`
        // only after the call.
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        dir = t;
        fs::create_directories(dir + "/cwd");
        oldCwd = fs::current_path();
        // The current directory is switched before WindowTest::SetUp, so the window already sees
        // it when it starts.
        fs::current_path(dir + "/cwd"); // the settings file lands here
        WindowTest::SetUp();
    }
    void TearDown() override
    {
        // The window goes first, then the old directory is restored, and only then is the tree
        // removed; the error_code keeps a failed removal from throwing out of TearDown.
        WindowTest::TearDown();
        fs::current_path(oldCwd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    QStringList listed() const
    {
        QStringList out;
        for (int i = 0; i < w->lbFiles->count(); ++i)
            out.append(w->lbFiles->item(i)->text());
        return out;
    }
    // SkipEmptyParts drops the empty piece after a trailing newline, so the count is the number of
    // logged lines.
    QStringList memo() const { return w->Memo1->toPlainText().split(u'\n', Qt::SkipEmptyParts); }
    void build(const std::optional<std::string>& answer)
    {
        // The answer must be queued before the click, because the click runs the build, and its
        // save dialog, synchronously; nullopt stands for a cancelled dialog.
        seam::queueFileAnswer(answer ? std::optional<QString>(q(*answer)) : std::nullopt);
        w->btnBuild1->click();
    }

    std::string dir;
    fs::path oldCwd;
};

} // namespace

TEST_F(WinWindow, BuildEndToEnd)
{
    writeFile(dir + "/src/app.exe", "MZapp");
    writeFile(dir + "/src/data/中文.txt", "zh");
    // The ".." is resolved before the root is taken: dir/src/data/.. becomes dir/src/ with a
    // trailing slash.
    setControlText(w->DirectoryEdit1, q(dir + "/src/data/.."));
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), dir + "/src/");
    // Files are listed by full path, nested ones included, in the order shown.
    ASSERT_EQ(listed(), (QStringList {q(dir + "/src/app.exe"), q(dir + "/src/data/中文.txt")}));
    // A path outside the packed folder is cut to its file name, which is why the metadata below
    // records "app.exe".
    setControlText(w->edtRunExe, q("/elsewhere/app.exe"));
    setControlText(w->edtTargetInstalldirName, QStringLiteral("C:\\应用"));
    w->cbStartMenuShortcut->setChecked(true);
    w->cbRunApp->setChecked(true);

    const std::string out = dir + "/MyArchive.exe";
    build(out);
    EXPECT_EQ(seam::takeMessages(), QStringList {});
    const auto requests = seam::takeFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, seam::DialogKind::Save);
    // The dialog filter is the "description|pattern" text, and the default name is MyArchive.exe.
    EXPECT_EQ(requests[0].filter, QStringLiteral("可执行文件|*.exe"));
    EXPECT_EQ(requests[0].defaultName, QStringLiteral("MyArchive.exe"));

    // The stub build's own i686 image, not the resource the window read.
    const char* image = std::getenv("VELMORA_STUB_I686");
    ASSERT_NE(image, nullptr);
    const Bytes stub = readFile(image);
    ASSERT_GT(stub.size(), 1000u);
    const Bytes f = readFile(out);
    ASSERT_GT(f.size(), stub.size() + 32);
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), f.begin()));
    // The last 12 bytes begin with an 8-byte offset to the metadata, which here equals the stub
    // size, so the metadata starts right after the stub.
    EXPECT_EQ(le(f, f.size() - 12, 8), static_cast<std::uint64_t>(stub.size()));
    // META, "app.exe", flags 6, "app", "C:\应用"
    std::size_t p = static_cast<std::size_t>(stub.size());
    // Layout traced from offset p: "META" (4 bytes), a 4-byte length 7, "app.exe" at p+8..p+15,
    // the 4-byte flags at p+15, length 3 at p+19 for "app" at p+23..p+26, then length 9 at p+26.
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(p) + 4), "META");
    EXPECT_EQ(le(f, p + 4, 4), 7u);
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(p) + 8, f.begin() + static_cast<long>(p) + 15), "app.exe");
    EXPECT_EQ(le(f, p + 15, 4), 6u);
    EXPECT_EQ(le(f, p + 19, 4), 3u);
    // 9 is the UTF-8 byte count of C:\应用: three ASCII bytes plus two Chinese characters at three
    // bytes each.
    EXPECT_EQ(le(f, p + 26, 4), 9u);

    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 4);
    // One line for the stub, one per packed file, and one for success make four lines.
    EXPECT_EQ(lines[0], QStringLiteral("写入内置 Stub 完成，大小: ") + QString::number(static_cast<qulonglong>(stub.size())));
    // Only the original sizes are checked: 5 bytes for "MZapp" and 2 for "zh". The compressed size
    // is left open, and names are given relative to the root with forward slashes.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("打包: app.exe (原始: 5, 压缩: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("打包: data/中文.txt (原始: 2, 压缩: ")));
    EXPECT_EQ(lines[3], QStringLiteral("自解压文件生成成功: ") + q(out));
    // The settings file is named after the program plus ".kvt" and is written in the current
    // directory.
    EXPECT_TRUE(fs::exists(dir + "/cwd/app.exe.kvt"));
    EXPECT_TRUE(w->btnBuild1->isEnabled());
}

TEST_F(WinWindow, CancelLeavesNoTraceAndTwoBuildsAppend)
{
    writeFile(dir + "/src/a.txt", "a");
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    setControlText(w->edtRunExe, QStringLiteral("a.txt"));
    // Cancelling the save dialog must leave everything untouched: no settings file, no output, no
    // log line and no message box.
    build(std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir + "/cwd")) << "no settings file";
    // Only cwd and src remain in the temporary tree, so the cancelled build left no output or
    // temporary file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "cwd and src only";
    EXPECT_TRUE(w->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(seam::takeMessages().isEmpty());

    build(dir + "/one.exe");
    build(dir + "/two.exe");
    const QStringList lines = memo();
    // Each build appends its three lines (stub, a.txt, success) rather than replacing the log,
    // giving 6 after two builds.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[2], QStringLiteral("自解压文件生成成功: ") + q(dir + "/one.exe"));
    EXPECT_EQ(lines[5], QStringLiteral("自解压文件生成成功: ") + q(dir + "/two.exe"));
    // Two builds of the same input produce identical bytes.
    EXPECT_EQ(readFile(dir + "/one.exe"), readFile(dir + "/two.exe"));
}

TEST_F(WinWindow, DirectoryChangesReplaceTheListAndSearchOnlyExistingDirectories)
{
    writeFile(dir + "/one/a.txt", "a");
    writeFile(dir + "/two/b.txt", "b");
    fs::create_directories(dir + "/empty/.hidden");
    writeFile(dir + "/empty/.hidden/x", "x");

    setControlText(w->DirectoryEdit1, q(dir + "/one"));
    EXPECT_EQ(listed(), QStringList {q(dir + "/one/a.txt")});
    // A new directory replaces the list instead of adding to it, and a trailing slash in the typed
    // text is accepted.
    setControlText(w->DirectoryEdit1, q(dir + "/two/"));
    EXPECT_EQ(listed(), QStringList {q(dir + "/two/b.txt")});
    EXPECT_TRUE(seam::takeMessages().isEmpty());

    // A path typed halfway, a missing one, an empty text and the bare root (the first keystroke
    // of any absolute path): no search, no box, list cleared.
    for (const std::string& text : {dir + "/tw", std::string("/no/such/dir"), std::string(), std::string("/")}) {
        // Resetting to /one first means each case starts from a non-empty list, so the check shows
        // the list being cleared.
        setControlText(w->DirectoryEdit1, q(dir + "/one"));
        setControlText(w->DirectoryEdit1, q(text));
        EXPECT_TRUE(listed().isEmpty()) << text;
        EXPECT_TRUE(seam::takeMessages().isEmpty()) << text;
    }
    // Even after those texts, the stored root still ends with a slash.
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w).back(), '/');

    // ";" is part of the name, and "." / ".." parts are resolved before the root is taken.
    writeFile(dir + "/a;b/c.txt", "c");
    setControlText(w->DirectoryEdit1, q(dir + "/one/./../a;b"));
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), dir + "/a;b/");
    EXPECT_EQ(listed(), QStringList {q(dir + "/a;b/c.txt")});

    // The only file here sits under a dot-named folder, so nothing is listed and the no-files box
    // is shown.
    setControlText(w->DirectoryEdit1, q(dir + "/empty"));
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(seam::takeMessages(), QStringList {QStringLiteral("所选目录中没有找到任何文件！")});
}

TEST_F(WinWindow, FailedBuildShowsTheErrorAndKeepsTheLines)
{
    writeFile(dir + "/src/a.txt", "a");
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    // Removing the file after the search leaves the list naming a file that no longer exists, so
    // the build fails while reading it.
    fs::remove(dir + "/src/a.txt");
    const std::string out = dir + "/MyArchive.exe";
    build(out);
    const QStringList boxes = seam::takeMessages();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(q(dir + "/src/a.txt"))) << boxes[0].toStdString();
    // The stub line logged before the failure is kept rather than rolled back.
    EXPECT_EQ(memo().size(), 1) << "the stub line stays";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(w->btnBuild1->isEnabled());
    EXPECT_TRUE(w->DirectoryEdit1->isEnabled());
}

namespace {

// Runs action from within the window's event pump, once `pumps` further pumps have passed.
void inPump(int pumps, std::function<void()> action)
{
    // Each singleShot(0) runs on a later event-loop pass and re-posts itself while `pumps` is
    // above zero, so inPump(2) runs the action on the third pass. The action is moved along the
    // chain, which is why the lambda is mutable.
    QTimer::singleShot(0, [pumps, action = std::move(action)]() mutable {
        if (pumps > 0)
            inPump(pumps - 1, std::move(action));
        else
            action();
    });
}

// Runs what inPump left waiting, had no search pumped for it.
void drainPumps()
{
    // Ten passes of the event loop, for inPump actions still waiting once the searching call has
    // returned.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST_F(WinWindow, NewerTextDuringASearchLeavesOnlyItsList)
{
    for (const char* f : {"big/x/1.txt", "big/x/2.txt", "big/y/3.txt", "big/y/z/4.txt", "big/5.txt", "b/b.txt",
                          "t/t.txt", "t/u/u.txt"})
        writeFile(dir + "/" + f, f);
    fs::create_directories(dir + "/nofiles/one/two");
    fs::create_directories(dir + "/empty");
    // A zero pump interval lets the search process queued events as it walks; that is how inPump
    // actions fire while a search is still running.
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);
    QLineEdit* field = w->DirectoryEdit1->lineEdit();

    struct Case {
        std::string first;                 // searched first
        std::vector<std::string> typed;    // each typed during the search of the text before it
        QStringList expected;              // the list at the end
        QStringList boxes;
        std::string root;
    };
    const QString none = QStringLiteral("所选目录中没有找到任何文件！");
    // The expected root follows the last text even where nothing is listed, as the "missing" case
    // shows.
    const Case cases[] = {
        {"big", {"b"}, {q(dir + "/b/b.txt")}, {}, dir + "/b/"},
        {"nofiles", {"b"}, {q(dir + "/b/b.txt")}, {}, dir + "/b/"}, // the abandoned one shows no box
        {"big", {"empty"}, {}, {none}, dir + "/empty/"},
        {"big", {"missing"}, {}, {}, dir + "/missing/"},
        {"big", {"nofiles", "t/u"}, {q(dir + "/t/u/u.txt")}, {}, dir + "/t/u/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " -> " + c.typed.back());
        // Clearing the text first gives every case the same empty starting list.
        setControlText(w->DirectoryEdit1, {});
        std::vector<int> runningWhenTyped;
        // Text i is typed two pumps after it is scheduled. The next text is scheduled before
        // setText starts its nested search, so it fires inside that search.
        std::function<void(std::size_t)> typeNext = [&](std::size_t i) {
            if (i == c.typed.size())
                return;
            inPump(2, [&, i] {
                runningWhenTyped.push_back(VelmoraFrmProbe::searchesRunning(*w));
                if (i + 1 < c.typed.size())
                    typeNext(i + 1);
                field->setText(q(dir + "/" + c.typed[i])); // as typed: runs the handler here
            });
        };
        typeNext(0);
        // This starts the first search; the queued typing fires from inside its event pumping.
        setControlText(w->DirectoryEdit1, q(dir + "/" + c.first));
        drainPumps();
        // Each newer text came while the search of the one before it was running.
        EXPECT_EQ(runningWhenTyped.size(), c.typed.size());
        for (std::size_t i = 0; i < runningWhenTyped.size(); ++i)
            EXPECT_EQ(runningWhenTyped[i], static_cast<int>(i) + 1);
        EXPECT_EQ(listed(), c.expected);
        EXPECT_EQ(seam::takeMessages(), c.boxes);
        EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), c.root);
        // Every nested search has unwound by the end.
        EXPECT_EQ(VelmoraFrmProbe::searchesRunning(*w), 0);
    }
}

TEST_F(WinWindow, TypingKeysDuringSearchesListsTheLastPath)
{
    writeFile(dir + "/t/t.txt", "t");
    writeFile(dir + "/t/u/v/u.txt", "u");
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);
    QLineEdit* field = w->DirectoryEdit1->lineEdit();
    // Starts from dir/ so the keys below build dir/t, then dir/t/, then dir/t/u.
    field->setText(q(dir + "/"));
    // Keys waiting in the queue when a search begins: "t" is searched, then "t/", "t/u".
    field->setFocus();
    int typedDuringSearch = 0;
    // Both keys are scheduled one pump ahead, so they arrive while the search started by 't' is
    // running.
    for (QChar c : QStringLiteral("/u"))
        inPump(1, [&, c] {
            typedDuringSearch += VelmoraFrmProbe::searchesRunning(*w) > 0;
            QTest::keyClick(field, c.toLatin1());
        });
    QTest::keyClick(field, 't');
    drainPumps();
    // Both keys must have landed during a search for the test to cover queued keystrokes.
    EXPECT_EQ(typedDuringSearch, 2);
    EXPECT_EQ(w->DirectoryEdit1->text(), q(dir + "/t/u"));
    // Only the last path's list remains: u.txt found two levels below t/u.
    EXPECT_EQ(listed(), QStringList {q(dir + "/t/u/v/u.txt")});
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(WinWindow, NoBuildStartsWhileASearchRuns)
{
    for (int i = 0; i < 6; ++i)
        writeFile(dir + "/src/d" + std::to_string(i) + "/f.txt", "f");
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);
    // If any refused entry point did start a build, it would take this answer and write early.exe;
    // the file's absence proves none ran.
    seam::queueFileAnswer(q(dir + "/early.exe")); // what a build started now would be given
    bool buttonsOffDuringSearch = false;
    // The search over six folders runs long enough for this to fire mid-search. The clicks hit
    // disabled controls, a disabled QAction ignores trigger(), and the direct call stands for a
    // click queued earlier that must also be refused.
    inPump(3, [&] {
        buttonsOffDuringSearch = !w->btnBuild1->isEnabled() && !w->btnBuild->isEnabled() && !w->MenuItem3->isEnabled();
        QTest::mouseClick(w->btnBuild1, Qt::LeftButton);
        QTest::mouseClick(w->btnBuild, Qt::LeftButton);
        w->MenuItem3->trigger(); // nor a settings load
        w->BuildWinInstaller(); // a click that was queued before the search began
    });
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    drainPumps();
    EXPECT_TRUE(buttonsOffDuringSearch);
    EXPECT_TRUE(seam::takeFileRequests().empty()) << "no dialog during the search";
    EXPECT_FALSE(fs::exists(dir + "/early.exe"));
    // Neither log gained a line, so nothing started at all.
    EXPECT_TRUE(w->memLog->toPlainText().isEmpty());
    EXPECT_TRUE(w->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(w->btnBuild1->isEnabled());
    EXPECT_TRUE(w->btnBuild->isEnabled());
    EXPECT_TRUE(w->MenuItem3->isEnabled());

    // Once the search is done, a build packs the whole list.
    ASSERT_EQ(listed().size(), 6);
    build(dir + "/late.exe");
    // 8 lines: the stub line, one per each of the six files, and the success line.
    EXPECT_EQ(memo().size(), 8) << w->Memo1->toPlainText().toStdString();
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(WinWindow, FailedSearchEmptiesTheListAndStopsBuildsUntilASearchSucceeds)
{
    writeFile(dir + "/good/a.txt", "a");
    writeFile(dir + "/bad/b.txt", "b");
    const std::string reason = "Unable to open directory \"" + dir + "/bad/locked\": Permission denied";
    // The replacement search throws for any root containing "/bad/". Roots carry a trailing slash,
    // so dir/bad/ matches and dir/good/ goes to the real FindAllFiles.
    VelmoraFrmProbe::setFileSearch(*w, [&](const std::string& root, const velmora::win::KeepGoing& keepGoing,
                                           const velmora::SkipFn& onSkip) {
        if (root.find("/bad/") == std::string::npos)
            return velmora::win::FindAllFiles(root, keepGoing, onSkip);
        throw velmora::Error(reason);
    });

    setControlText(w->DirectoryEdit1, q(dir + "/good"));
    ASSERT_EQ(listed().size(), 1);
    QLineEdit* field = w->DirectoryEdit1->lineEdit();
    field->setText(q(dir + "/bad")); // as typed
    // The error text becomes the box text as it stands, and the previous list is emptied.
    EXPECT_EQ(seam::takeMessages(), QStringList {q(reason)});
    EXPECT_TRUE(listed().isEmpty());

    w->btnBuild1->click();
    // While the last search has failed, a build repeats that error instead of opening the save
    // dialog.
    EXPECT_EQ(seam::takeMessages(), QStringList {q(reason)});
    EXPECT_TRUE(seam::takeFileRequests().empty()) << "no save dialog";
    EXPECT_FALSE(fs::exists(dir + "/out.exe"));
    EXPECT_TRUE(fs::is_empty(dir + "/cwd")) << "no settings file";
    EXPECT_TRUE(w->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(w->btnBuild1->isEnabled());

    // A settings file naming the directory: the load stops there with the same box.
    writeFile(dir + "/bad.kvt", "[Win配置]\n待打包目录=" + dir + "/bad/\n主程序名称=b.txt\n");
    seam::queueFileAnswer(q(dir + "/bad.kvt"));
    // The load is triggered with TabSheet2 as the current page.
    w->PageControl1->setCurrentWidget(w->TabSheet2);
    w->MenuItem3->trigger();
    EXPECT_EQ(seam::takeMessages(), QStringList {q(reason)});
    EXPECT_TRUE(listed().isEmpty());

    // A successful search of another directory lifts it.
    setControlText(w->DirectoryEdit1, q(dir + "/good"));
    // After a successful search the block is lifted: the build succeeds with three log lines.
    build(dir + "/out.exe");
    EXPECT_TRUE(seam::takeMessages().isEmpty());
    EXPECT_TRUE(fs::exists(dir + "/out.exe"));
    EXPECT_EQ(memo().size(), 3);
}

// The entries a search leaves out are told in the tab's log with the list they belong to; an
// abandoned search tells nothing.
TEST_F(WinWindow, SkippedEntriesAreLoggedForTheListShown)
{
    for (int i = 0; i < 6; ++i)
        writeFile(dir + "/first/d" + std::to_string(i) + "/f.txt", "f");
    ASSERT_EQ(::mkfifo((dir + "/first/fifo").c_str(), 0644), 0);
    const std::vector<std::string> skipped = velmora::test::makeSkippedEntries(dir + "/second");
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);

    // Typing dir/second during the search of dir/first abandons it, so none of first's skips may
    // be logged.
    inPump(3, [&] { w->DirectoryEdit1->lineEdit()->setText(q(dir + "/second")); }); // abandons the first
    setControlText(w->DirectoryEdit1, q(dir + "/first"));
    drainPumps();
    ASSERT_EQ(listed(), (QStringList {q(dir + "/second/keep.txt"), q(dir + "/second/d/f.txt")}));
    QStringList told = memo();
    // Sorted because the order of the skip lines is not fixed, while the set of lines is.
    told.sort();
    QStringList expected;
    for (const std::string& line : skipped)
        expected << q(line);
    EXPECT_EQ(told, expected);

    // A search run to its end tells its own.
    w->Memo1->clear();
    setControlText(w->DirectoryEdit1, q(dir + "/first"));
    // Searched to its end, the first folder logs only its FIFO, in the window's skip-line format.
    EXPECT_EQ(memo(), QStringList {q("跳过: " + dir + "/first/fifo（不是普通文件）")});
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(WinWindow, NewerTextWhileALongListIsEmptied)
{
    // Passing `{}` makes empty files; 5000 of them make emptying the list long enough to be
    // interrupted.
    for (int i = 0; i < 5000; ++i)
        writeFile(dir + "/long/" + std::to_string(i), {});
    writeFile(dir + "/b/b.txt", "b");
    setControlText(w->DirectoryEdit1, q(dir + "/long"));
    ASSERT_EQ(listed().size(), 5000);
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);

    int runningWhenTyped = 0;
    inPump(0, [&] {
        runningWhenTyped = VelmoraFrmProbe::searchesRunning(*w);
        w->DirectoryEdit1->lineEdit()->setText(q(dir + "/b"));
    });
    // dir/missing is never searched, yet while the long list is cleared one search counts as
    // running and events are pumped. The text typed in that gap wins.
    setControlText(w->DirectoryEdit1, q(dir + "/missing"));
    drainPumps();
    EXPECT_EQ(runningWhenTyped, 1);
    EXPECT_EQ(listed(), QStringList {q(dir + "/b/b.txt")});
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), dir + "/b/");
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

TEST_F(WinWindow, ClosingTheWindowAbandonsTheSearch)
{
    for (int i = 0; i < 6; ++i)
        writeFile(dir + "/src/d" + std::to_string(i) + "/f.txt", "f");
    VelmoraFrmProbe::setSearchPumpMs(*w, 0);
    // Counts how often keepGoing returned false, by wrapping it around the real search's callback.
    int refusals = 0; // times the search was told to stop
    VelmoraFrmProbe::setFileSearch(*w, [&](const std::string& root, const velmora::win::KeepGoing& keepGoing,
                                           const velmora::SkipFn& onSkip) {
        return velmora::win::FindAllFiles(root, [&] {
            const bool goOn = keepGoing();
            refusals += !goOn;
            return goOn;
        }, onSkip);
    });
    // The window is shown and exposed so that close() acts on a real visible window.
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    bool closedDuringSearch = false;
    inPump(2, [&] {
        closedDuringSearch = VelmoraFrmProbe::searchesRunning(*w) > 0;
        w->close();
    });
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    drainPumps();
    EXPECT_TRUE(closedDuringSearch);
    // Closing makes keepGoing return false, and the search must stop the first time it does, so
    // the count is exactly one.
    EXPECT_EQ(refusals, 1) << "the search stops at the first refusal";
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

// The real search failing: a tree whose paths pass the system's limit cannot be packed by path,
// so the search refuses it; nothing of it is listed and no installer is written.
TEST_F(WinWindow, TreeBeyondThePathLimitIsRefusedWhole)
{
    writeFile(dir + "/deep/top.txt", "t");
    // The tree is built through directory descriptors with mkdirat/openat, because creating it by
    // absolute path would itself hit the length limit.
    int fd = ::open((dir + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string level(60, 'd');
    // Each level adds 61 bytes (60 characters plus a slash), so 80 levels reach 4880 bytes.
    for (int i = 0; i < 80; ++i) { // 80 * 61 bytes: past PATH_MAX
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
        // The parent descriptor is closed once the child is open, so only one is held at a time.
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int f = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);

    setControlText(w->DirectoryEdit1, q(dir + "/deep"));
    const QStringList boxes = seam::takeMessages();
    ASSERT_EQ(boxes.size(), 1);
    // The box carries the system's ENAMETOOLONG text, and nothing of the tree is listed.
    EXPECT_TRUE(boxes.front().contains(QStringLiteral("File name too long"))) << boxes.front().toStdString();
    EXPECT_TRUE(listed().isEmpty());
    w->btnBuild1->click();
    // The build refuses with the same box as the failed search.
    EXPECT_EQ(seam::takeMessages(), boxes);
    EXPECT_FALSE(fs::exists(dir + "/out.exe"));
    // std::filesystem cannot remove a tree this deep by path.
    EXPECT_EQ(std::system(("rm -rf '" + dir + "/deep'").c_str()), 0);
}

// Names the stub would refuse, and a program that is not packed, write no installer: the box says
// why, and an existing output stays byte for byte.
TEST_F(WinWindow, NamesTheStubWouldRefuseAndAProgramNotPackedWriteNoInstaller)
{
    writeFile(dir + "/src/app.exe", "MZapp");
    writeFile(dir + "/src/bin/tool.exe", "MZtool");
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    const std::string out = dir + "/MyArchive.exe";
    // An existing output with known bytes shows whether a refused build touched it.
    writeFile(out, "OLD");
    const struct {
        QString program, shortcut;
        bool desktop, startMenu, run;
        QString box; // its beginning
    } cases[] = {
        {u"app.exe"_s, u"Is it done?"_s, true, false, false, u"Refused shortcut name \"Is it done?\": "_s},
        {u"app.exe"_s, u"CON"_s, false, true, false, u"Refused shortcut name \"CON\": "_s},
        {u"app.exe"_s, u"a."_s, true, true, false, u"Refused shortcut name \"a.\": "_s},
        {u"app<.exe"_s, QString(), false, false, true, u"Refused program name \"app<.exe\": "_s},
        {u"typo.exe"_s, QString(), true, false, true, u"主程序不在待打包目录中：typo.exe"_s},
        {u"tool.exe"_s, QString(), false, false, true, u"主程序不在待打包目录中：tool.exe"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString() + " | " + c.shortcut.toStdString());
        setControlText(w->edtRunExe, c.program);
        setControlText(w->edtWinAppName, c.shortcut);
        w->cbDesktopShortcut->setChecked(c.desktop);
        w->cbStartMenuShortcut->setChecked(c.startMenu);
        w->cbRunApp->setChecked(c.run);
        build(out);
        const QStringList boxes = seam::takeMessages();
        EXPECT_EQ(boxes.size(), 1);
        if (!boxes.isEmpty()) {
            EXPECT_TRUE(boxes[0].startsWith(c.box)) << boxes[0].toStdString();
        }
        const Bytes kept = readFile(out);
        EXPECT_TRUE(kept == Bytes({'O', 'L', 'D'})) << "the old output now holds " << kept.size() << " bytes";
        // Three entries mean no partial or temporary file was left beside the kept output.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3) << "cwd, src, the output";
    }

    // A program chosen in a subfolder of the packed directory keeps its path there; the settings
    // file keeps the program's file name.
    setControlText(w->edtRunExe, q(dir + "/src/bin/tool.exe"));
    // A full path inside the packed folder becomes its path relative to the root, and the shortcut
    // name becomes its stem.
    EXPECT_EQ(w->edtRunExe->text(), u"bin/tool.exe"_s);
    EXPECT_EQ(w->edtWinAppName->text(), u"tool"_s);
    build(out);
    EXPECT_EQ(seam::takeMessages(), QStringList {});
    const Bytes f = readFile(out);
    ASSERT_GT(f.size(), 40u);
    const auto meta = static_cast<std::size_t>(le(f, f.size() - 12, 8));
    // The metadata offset is read from the trailer; the name length 12 is the byte count of
    // "bin/tool.exe".
    EXPECT_EQ(le(f, meta + 4, 4), 12u);
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(meta) + 8, f.begin() + static_cast<long>(meta) + 20),
              "bin/tool.exe");
    const Bytes settings = readFile(dir + "/cwd/tool.exe.kvt");
    // The settings file is named by the file name alone, but stores the relative path.
    EXPECT_NE(std::string(settings.begin(), settings.end()).find("主程序名称=bin/tool.exe\n"), std::string::npos);

    // The same path below the packed directory, as a settings file gives it back, stays; one that
    // names nothing there, or a file elsewhere, is cut to the file name.
    const struct {
        QString typed, kept;
    } texts[] = {
        {u"bin/tool.exe"_s, u"bin/tool.exe"_s},
        {u"other/tool.exe"_s, u"tool.exe"_s},
        {u"/elsewhere/bin/tool.exe"_s, u"tool.exe"_s},
        {q(dir + "/src/bin/../app.exe"), u"app.exe"_s},
    };
    for (const auto& t : texts) {
        // Clearing first means each text is judged from empty rather than from the previous
        // result.
        setControlText(w->edtRunExe, QString());
        setControlText(w->edtRunExe, t.typed);
        EXPECT_EQ(w->edtRunExe->text(), t.kept) << t.typed.toStdString();
    }
}

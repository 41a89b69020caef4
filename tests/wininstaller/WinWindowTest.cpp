// The Windows tab driven through the real window: the file list and the installer build.
#include "WindowProbe.h"
#include "ui/ControlText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
namespace seam = velmora::ui::seam;
using velmora::ui::setControlText;

namespace {

using Bytes = std::vector<unsigned char>;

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

std::uint64_t le(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(b.at(at + static_cast<std::size_t>(i))) << (8 * i);
    return v;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

class WinWindow : public WindowTest {
protected:
    void SetUp() override
    {
        std::string t = (fs::temp_directory_path() / "velmora-winwin-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        dir = t;
        fs::create_directories(dir + "/cwd");
        oldCwd = fs::current_path();
        fs::current_path(dir + "/cwd"); // the settings file lands here
        WindowTest::SetUp();
    }
    void TearDown() override
    {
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
    QStringList memo() const { return w->Memo1->toPlainText().split(u'\n', Qt::SkipEmptyParts); }
    void build(const std::optional<std::string>& answer)
    {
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
    setControlText(w->DirectoryEdit1, q(dir + "/src/data/.."));
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), dir + "/src/");
    ASSERT_EQ(listed(), (QStringList {q(dir + "/src/app.exe"), q(dir + "/src/data/中文.txt")}));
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
    EXPECT_EQ(le(f, f.size() - 12, 8), static_cast<std::uint64_t>(stub.size()));
    // META, "app.exe", flags 6, "app", "C:\应用"
    std::size_t p = static_cast<std::size_t>(stub.size());
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(p) + 4), "META");
    EXPECT_EQ(le(f, p + 4, 4), 7u);
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(p) + 8, f.begin() + static_cast<long>(p) + 15), "app.exe");
    EXPECT_EQ(le(f, p + 15, 4), 6u);
    EXPECT_EQ(le(f, p + 19, 4), 3u);
    EXPECT_EQ(le(f, p + 26, 4), 9u);

    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("写入内置 Stub 完成，大小: ") + QString::number(static_cast<qulonglong>(stub.size())));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("打包: app.exe (原始: 5, 压缩: "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("打包: data/中文.txt (原始: 2, 压缩: ")));
    EXPECT_EQ(lines[3], QStringLiteral("自解压文件生成成功: ") + q(out));
    EXPECT_TRUE(fs::exists(dir + "/cwd/app.exe.kvt"));
    EXPECT_TRUE(w->btnBuild1->isEnabled());
}

TEST_F(WinWindow, CancelLeavesNoTraceAndTwoBuildsAppend)
{
    writeFile(dir + "/src/a.txt", "a");
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    setControlText(w->edtRunExe, QStringLiteral("a.txt"));
    build(std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir + "/cwd")) << "no settings file";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "cwd and src only";
    EXPECT_TRUE(w->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(seam::takeMessages().isEmpty());

    build(dir + "/one.exe");
    build(dir + "/two.exe");
    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[2], QStringLiteral("自解压文件生成成功: ") + q(dir + "/one.exe"));
    EXPECT_EQ(lines[5], QStringLiteral("自解压文件生成成功: ") + q(dir + "/two.exe"));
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
    setControlText(w->DirectoryEdit1, q(dir + "/two/"));
    EXPECT_EQ(listed(), QStringList {q(dir + "/two/b.txt")});
    EXPECT_TRUE(seam::takeMessages().isEmpty());

    // A path typed halfway, a missing one, an empty text and the bare root (the first keystroke
    // of any absolute path): no search, no box, list cleared.
    for (const std::string& text : {dir + "/tw", std::string("/no/such/dir"), std::string(), std::string("/")}) {
        setControlText(w->DirectoryEdit1, q(dir + "/one"));
        setControlText(w->DirectoryEdit1, q(text));
        EXPECT_TRUE(listed().isEmpty()) << text;
        EXPECT_TRUE(seam::takeMessages().isEmpty()) << text;
    }
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w).back(), '/');

    // ";" is part of the name, and "." / ".." parts are resolved before the root is taken.
    writeFile(dir + "/a;b/c.txt", "c");
    setControlText(w->DirectoryEdit1, q(dir + "/one/./../a;b"));
    EXPECT_EQ(VelmoraFrmProbe::packRoot(*w), dir + "/a;b/");
    EXPECT_EQ(listed(), QStringList {q(dir + "/a;b/c.txt")});

    setControlText(w->DirectoryEdit1, q(dir + "/empty"));
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(seam::takeMessages(), QStringList {QStringLiteral("所选目录中没有找到任何文件！")});
}

TEST_F(WinWindow, FailedBuildShowsTheErrorAndKeepsTheLines)
{
    writeFile(dir + "/src/a.txt", "a");
    setControlText(w->DirectoryEdit1, q(dir + "/src"));
    fs::remove(dir + "/src/a.txt");
    const std::string out = dir + "/MyArchive.exe";
    build(out);
    const QStringList boxes = seam::takeMessages();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(q(dir + "/src/a.txt"))) << boxes[0].toStdString();
    EXPECT_EQ(memo().size(), 1) << "the stub line stays";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(w->btnBuild1->isEnabled());
    EXPECT_TRUE(w->DirectoryEdit1->isEnabled());
}

// The three outputs (the package, the installer, the settings file) as a user meets them through
// the harness: what may stand at their paths, and what a killed build leaves behind.
#include "../archive/ArchiveTestUtil.h"
#include "DebBuild.h"
#include "DebPackage.h"
#include "SettingsFile.h"
#include "WinInstaller.h"
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/FileReader.h"
#include "platform/Flusher.h"
#include "platform/TemporaryNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using velmora::test::noise;
using velmora::test::readFile;
using velmora::test::shellQuote;
using velmora::test::TempDir;
using velmora::test::writeFile;

namespace {

std::string bench()
{
    const char* b = std::getenv("VELMORA_BENCH");
    return b ? b : "velmora-bench";
}

// A source tree for both roads, and a stub image for the Windows one.
void sourceTree(const TempDir& t)
{
    writeFile(t / "src/tool", "#!/bin/sh\n");
    writeFile(t / "src/icon.png", "png");
    writeFile(t / "stub.exe", "MZfake");
    fs::create_directories(t / "out");
}

std::string debCommand(const TempDir& t)
{
    return bench() + " deb " + shellQuote(t / "src") + " --name demo --icon " + shellQuote(t / "src/icon.png") +
           " --exec " + shellQuote(t / "src/tool");
}

std::string winCommand(const TempDir& t, const std::string& out)
{
    return bench() + " win " + shellQuote(t / "src") + " --out " + shellQuote(out) + " --stub " +
           shellQuote(t / "stub.exe");
}

struct Outcome {
    int status = -1;   // the harness's exit code (0 for the settings file's own save)
    std::string error; // what it said on standard error, or the exception's text
};

Outcome runHarness(const TempDir& t, const std::string& command)
{
    const int rc = std::system((command + " > " + shellQuote(t / "log") + " 2> " + shellQuote(t / "err")).c_str());
    std::string err = readFile(t / "err");
    if (err.ends_with('\n'))
        err.pop_back();
    fs::remove(t / "log");
    fs::remove(t / "err");
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, err};
}

struct Node {
    fs::file_type type;
    dev_t rdev;
    ino_t ino;
    unsigned mode;
    long mtime, ctime;
    bool operator==(const Node&) const = default;
};

Node nodeAt(const std::string& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return {fs::file_type::not_found, 0, 0, 0, 0, 0};
    return {fs::symlink_status(p).type(), st.st_rdev, st.st_ino, st.st_mode,
            st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec, st.st_ctim.tv_sec * 1000000000L + st.st_ctim.tv_nsec};
}

std::vector<std::string> entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Makes a FIFO, a character device (1:3, as /dev/null) or a socket at p; false when the process
// may not (a device needs root).
bool makeNode(const std::string& kind, const std::string& p)
{
    if (kind == "FIFO")
        return ::mkfifo(p.c_str(), 0666) == 0;
    if (kind == "device")
        return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (s < 0 || p.size() >= sizeof a.sun_path)
        return false;
    p.copy(a.sun_path, p.size());
    const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

// Only a regular file may be replaced: a FIFO, device or socket at an output's path, there or at
// the end of a link, is refused in words, never opened, and left as it was, with nothing left beside.
TEST(Outputs, WhatIsNotARegularFileIsRefusedAndLeftAlone)
{
    struct Output {
        const char* what;
        std::function<std::string(const TempDir&)> path;
        std::function<Outcome(const TempDir&, const std::string&)> save;
        std::function<std::string(const std::string&)> error;
    };
    const std::vector<Output> outputs {
        {"the package", [](const TempDir& t) { return t / "src/demo.deb"; },
         [](const TempDir& t, const std::string&) { return runHarness(t, debCommand(t)); },
         [](const std::string& p) { return "打包失败: Unable to create file \"" + p + "\": Not a regular file"; }},
        {"the installer", [](const TempDir& t) { return t / "out/setup.exe"; },
         [](const TempDir& t, const std::string& p) { return runHarness(t, winCommand(t, p)); },
         [](const std::string& p) { return "Unable to create file \"" + p + "\": Not a regular file"; }},
        // Loaded before it is saved, as every save of the window does.
        {"the settings file", [](const TempDir& t) { return t / "cfg/velmora.kvt"; },
         [](const TempDir&, const std::string& p) {
             try {
                 velmora::SettingsFile ini(p);
                 ini.writeString("Win配置", "主程序名称", "a.exe");
                 ini.save();
             } catch (const velmora::Error& e) {
                 return Outcome {1, e.what()};
             }
             return Outcome {0, ""};
         },
         [](const std::string& p) { return "Unable to open file \"" + p + "\": Not a regular file"; }},
    };
    for (const Output& o : outputs)
        for (const std::string kind : {"FIFO", "device", "socket"})
            for (const bool throughLink : {false, true}) {
                SCOPED_TRACE(std::string(o.what) + ", " + kind + (throughLink ? " behind a link" : ""));
                TempDir t("/tmp"); // short enough for a socket's name
                sourceTree(t);
                const std::string path = o.path(t);
                fs::create_directories(fs::path(path).parent_path());
                fs::create_directories(t / "nodes");
                const std::string node = throughLink ? t / "nodes/node" : path;
                if (!makeNode(kind, node)) {
                    ASSERT_TRUE(kind == "device" && errno == EPERM) << std::strerror(errno);
                    std::printf("no device node: needs root\n");
                    continue;
                }
                if (throughLink)
                    fs::create_symlink("../nodes/node", path);
                const Node before = nodeAt(node), linkBefore = nodeAt(path);
                const std::vector<std::string> listed = entries(t.path());
                const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                ASSERT_GE(watch, 0);
                ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_ALL_EVENTS), 0);

                const Outcome got = o.save(t, path);
                EXPECT_EQ(got.status, 1);
                EXPECT_EQ(got.error, o.error(path));
                char events[4096];
                EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the node was opened or changed";
                ::close(watch);
                EXPECT_EQ(nodeAt(node), before);
                EXPECT_EQ(nodeAt(path), linkBefore);
                EXPECT_EQ(entries(t.path()), listed);
            }
}

// As root, a link to /dev/null at an output's path must never make /dev/null a package. Shown on a
// /dev/null of the test's own, in a mount namespace of its own, so the real one is never at risk.
TEST(Outputs, LinkToDevNullLeavesDevNullAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    TempDir t("/tmp");
    sourceTree(t);
    const auto got = velmora::test::inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0)
            ::_exit(77);
        // Nothing mounted here may reach the machine's own mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "cannot make the mounts private";
        struct statfs fsOf {};
        if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0 || ::statfs("/dev", &fsOf) != 0 ||
            fsOf.f_type != TMPFS_MAGIC || !makeNode("device", "/dev/null"))
            return "cannot set up a /dev of our own";
        const Node devNull = nodeAt("/dev/null");
        fs::create_symlink("/dev/null", t / "src/demo.deb");
        fs::create_symlink("/dev/null", t / "out/setup.exe");
        std::string r;
        const Outcome deb = runHarness(t, debCommand(t));
        const Outcome win = runHarness(t, winCommand(t, t / "out/setup.exe"));
        if (deb.status != 1 || win.status != 1)
            r += "built: " + std::to_string(deb.status) + " " + std::to_string(win.status) + "; ";
        if (nodeAt("/dev/null") != devNull)
            r += "/dev/null replaced; ";
        if (entries("/dev") != std::vector<std::string> {"/dev/null"})
            r += "left in /dev: " + std::to_string(entries("/dev").size()) + " entries; ";
        return r.empty() ? "kept" : r;
    });
    if (got.status == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "kept");
}

namespace {

// Starts command (through the shell, its output to log); gives its process id.
pid_t start(const std::string& command, const std::string& log)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " > " + shellQuote(log) + " 2>&1").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether process pid has a file open for writing directly in dir that has grown past empty: its
// output, half-written.
bool writingIn(pid_t pid, const fs::path& dir)
try {
    std::error_code ec;
    const fs::path want = fs::canonical(dir);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        struct stat st {};
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec).parent_path() != want || ::stat(e.path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        // The descriptor may be gone by now: then there is nothing to read.
        char buf[512] = {};
        const int info = ::open((proc + "/fdinfo/" + e.path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = info < 0 ? -1 : ::read(info, buf, sizeof buf - 1);
        if (info >= 0)
            ::close(info);
        const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto flags = text.find("flags:");
        if (flags != std::string::npos && (std::stoul(text.substr(flags + 6), nullptr, 8) & O_ACCMODE) != O_RDONLY)
            return true;
    }
    return false;
} catch (const fs::filesystem_error&) {
    return false; // the process went while its descriptors were read
}

} // namespace

// A build killed while it writes its output leaves no temporary once the next build of that output
// has run, on both roads.
TEST(Outputs, BuildKilledWhileWritingLeavesNothingAfterTheNextBuild)
{
    struct Road {
        const char* what;
        std::string output; // relative to the fixture
        std::function<std::string(const TempDir&)> command;
    };
    const std::vector<Road> roads {
        {"the package", "src/demo.deb", [](const TempDir& t) { return debCommand(t); }},
        {"the installer", "out/setup.exe", [](const TempDir& t) { return winCommand(t, t / "out/setup.exe"); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.what);
        TempDir t;
        sourceTree(t);
        writeFile(t / "src/data.bin", noise(96u << 20, 5)); // deflate cannot shrink it
        const fs::path dir = fs::path(t / r.output).parent_path();
        const pid_t pid = start(r.command(t), t / "log");
        bool caught = false;
        for (int status = 0; !caught && ::waitpid(pid, &status, WNOHANG) == 0; ::usleep(500))
            caught = writingIn(pid, dir) && ::kill(pid, SIGKILL) == 0;
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(caught) << "the build ended before it was seen writing: " << readFile(t / "log");
        ASSERT_FALSE(fs::exists(t / r.output)) << "killed too late";

        const int rc = std::system((r.command(t) + " > /dev/null 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
        EXPECT_TRUE(fs::is_regular_file(t / r.output));
        for (const auto& e : fs::recursive_directory_iterator(t.path()))
            EXPECT_FALSE(velmora::isOutputTemporaryName(e.path().filename().string())) << e.path();
    }
}

namespace {

// A disk that fails the first wait for a range's writeback with EIO, once, as a disk whose
// errors come and go does; the fsync after it succeeds, as on Linux once a wait has reported the
// error. The wait itself is made: the pages really go to the disk.
std::atomic<bool> waitFailed {false};

const velmora::DiskCalls kWaitFailsOnce {
    [](int fd, off_t offset, off_t length, unsigned flags) {
        const int r = velmora::systemDiskCalls().syncRange(fd, offset, length, flags);
        if (!(flags & SYNC_FILE_RANGE_WAIT_AFTER) || waitFailed.exchange(true))
            return r;
        errno = EIO;
        return -1;
    },
    velmora::systemDiskCalls().sync,
    velmora::systemDiskCalls().closeCopy,
};

class WaitFailsOnce {
public:
    WaitFailsOnce()
    {
        waitFailed = false;
        velmora::setDiskCalls(&kWaitFailsOnce);
    }
    ~WaitFailsOnce() { velmora::setDiskCalls(nullptr); }
    WaitFailsOnce(const WaitFailsOnce&) = delete;
    WaitFailsOnce& operator=(const WaitFailsOnce&) = delete;
};

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const velmora::Error& e) {
        return e.what();
    }
    return "saved";
}

} // namespace

// A write error that only a wait for a range reports fails the save like an fsync error: the
// earlier output stays byte for byte and no temporary is left, on both roads and for the settings
// file. The roads' outputs (over 6 MiB) are waited for range by range while they are written.
TEST(Outputs, WriteErrorThatOnlyAWaitReportsFailsTheSaveAndKeepsTheOldOutput)
{
    struct Output {
        const char* what;
        std::string path; // relative to the fixture
        std::function<void(const TempDir&, const std::string&)> save;
    };
    const std::vector<Output> outputs {
        {"the package", "src/demo.deb",
         [](const TempDir& t, const std::string& p) {
             using namespace velmora::deb;
             DebFields f = DefaultDebFields();
             f.packageName = "demo";
             f.exec = t / "src/tool";
             f.icon = t / "src/icon.png";
             f.appName = "tool";
             BuildDeb(f, t / "src", p, PostInstScript(f.installDir, f.packageName),
                      PreInstScript(f.installDir, f.packageName), {}, [] {});
         }},
        {"the installer", "out/setup.exe",
         [](const TempDir& t, const std::string& p) {
             const std::string root = t / "src/";
             velmora::win::WriteInstaller(p, velmora::readWholeFile(t / "stub.exe"), {},
                                          velmora::win::FindAllFiles(root), root, {}, [] {});
         }},
        {"the settings file", "cfg/velmora.kvt",
         [](const TempDir&, const std::string& p) {
             velmora::SettingsFile ini(p);
             ini.writeString("Win配置", "主程序名称", "a.exe");
             ini.save([] {});
         }},
    };
    for (const Output& o : outputs)
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(o.what) + (unnamed ? ", unnamed" : ", named temporary"));
            velmora::setUnnamedTemporaries(unnamed);
            TempDir t;
            sourceTree(t);
            writeFile(t / "src/data.bin", noise(6u << 20, 11));
            const std::string path = t / o.path;
            writeFile(path, "the earlier output");
            const std::vector<std::string> listed = entries(t.path());
            std::string error;
            {
                const WaitFailsOnce disk;
                error = errorOf([&] { o.save(t, path); });
            }
            velmora::setUnnamedTemporaries(true);
            EXPECT_TRUE(waitFailed) << "no wait was made";
            EXPECT_EQ(error, "Unable to write to file \"" + path + "\": Input/output error");
            const std::string now = readFile(path);
            EXPECT_TRUE(now == "the earlier output") << "replaced by " << now.size() << " bytes";
            EXPECT_EQ(entries(t.path()), listed);
        }
}

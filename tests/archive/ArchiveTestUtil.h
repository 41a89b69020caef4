#pragma once
// Fixtures for the archive tests: a temporary directory, files, and the real tools that read
// our output back.
#include "platform/Types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

class TempDir {
public:
    explicit TempDir(const fs::path& base = fs::temp_directory_path())
    {
        std::string tmpl = (base / "velmora-archive-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

private:
    fs::path path_;
};

inline void writeFile(const std::string& p, const std::string& content)
{
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p);
}

inline void writeFile(const std::string& p, const Bytes& content)
{
    writeFile(p, std::string(content.begin(), content.end()));
}

inline std::string readFile(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline Bytes readFileBytes(const std::string& p)
{
    const std::string s = readFile(p);
    return {s.begin(), s.end()};
}

inline std::string toString(const Bytes& b) { return {b.begin(), b.end()}; }

inline std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

struct RunResult {
    int status = -1; // exit code
    std::string out; // stdout
};

// Runs a shell command line; stderr goes to the test log.
inline RunResult run(const std::string& cmd)
{
    RunResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The files this process has open directly in dir, named by the /proc/self/fd links that reach
// them: an output being written may have no name of its own yet (shown as "DIR/#INODE (deleted)").
inline std::vector<std::string> filesOpenIn(const fs::path& dir)
{
    std::vector<std::string> out;
    const fs::path want = fs::canonical(dir);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(e.path(), ec);
        if (!ec && to.parent_path() == want && fs::is_regular_file(e.path(), ec))
            out.push_back(e.path().string());
    }
    return out;
}

struct ChildResult {
    int status = -1; // the child's exit code
    std::string out; // what f returned
};

// Runs f in a forked child process and gives back what it returned; f may also end the child
// itself with _exit and a code of its own.
inline ChildResult inChild(const std::function<std::string()>& f)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string r = f();
        if (::write(fds[1], r.data(), r.size()) != static_cast<ssize_t>(r.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    got.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return got;
}

// Pseudo-random bytes that deflate cannot shrink much.
inline Bytes noise(std::size_t n, std::uint32_t seed = 12345)
{
    Bytes b(n);
    for (auto& c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(seed >> 16);
    }
    return b;
}

inline std::string field(const Bytes& b, std::size_t off, std::size_t len)
{
    return {reinterpret_cast<const char*>(b.data()) + off, len};
}

inline std::string nul(std::size_t n) { return std::string(n, '\0'); }

inline std::int64_t octalValue(const std::string& digits)
{
    return std::stoll(digits.substr(0, digits.find('\0')), nullptr, 8);
}

// GNU tar's listing (names, or verbose with numeric owners and full UTC times) of a tar stream,
// ended here with its two zero blocks.
inline std::string tarList(Bytes stream, bool verbose = true)
{
    TempDir dir;
    stream.insert(stream.end(), 1024, 0);
    writeFile(dir / "t.tar", stream);
    const std::string options = verbose ? "--numeric-owner --full-time --utc -tvf " : "-tf ";
    const auto r = run("LC_ALL=C.UTF-8 tar --quoting-style=literal " + options + shellQuote(dir / "t.tar"));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

struct Listed {
    std::string perms;
    std::int64_t size = 0;
    std::string time; // "YYYY-MM-DD hh:mm:ss" UTC
    std::string name;
};

inline std::vector<Listed> listEntries(const Bytes& stream)
{
    std::vector<Listed> out;
    std::istringstream in(tarList(stream));
    const std::regex line(R"(^(\S+) 0/0 +(\d+) (\S+ \S+) (.*)$)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        if (!m.empty())
            out.push_back({m[1], std::stoll(m[2]), m[3], m[4]});
    }
    return out;
}

inline std::vector<std::string> names(const std::vector<Listed>& entries)
{
    std::vector<std::string> n;
    for (const auto& e : entries)
        n.push_back(e.name);
    return n;
}

// Fills dir (no trailing "/") with one entry of each kind a walk leaves out with a word, beside
// the files keep.txt and d/f.txt, and returns the log lines expected for them, sorted: a FIFO,
// a socket and (where the system lets us make one) a device node, a link whose target is
// missing, a link to itself, and d/up, a link back to dir.
inline std::vector<std::string> makeSkippedEntries(const std::string& dir)
{
    writeFile(dir + "/keep.txt", "k");
    writeFile(dir + "/d/f.txt", "f");
    const auto notRegular = [](const std::string& p) { return "跳过: " + p + "（不是普通文件）"; };
    std::vector<std::string> lines;
    if (::mkfifo((dir + "/fifo").c_str(), 0644) == 0)
        lines.push_back(notRegular(dir + "/fifo"));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir + "/sock";
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && sock.size() < sizeof addr.sun_path &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        lines.push_back(notRegular(sock));
    if (fd >= 0)
        ::close(fd);
    if (::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        lines.push_back(notRegular(dir + "/null"));
    fs::create_symlink(dir + "/missing", dir + "/dangling");
    lines.push_back("跳过: " + dir + "/dangling（链接目标不存在）");
    fs::create_symlink("self", dir + "/self");
    lines.push_back("跳过: " + dir + "/self（链接循环）");
    fs::create_directory_symlink("..", dir + "/d/up");
    lines.push_back("跳过: " + dir + "/d/up（链接循环）");
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace velmora::test

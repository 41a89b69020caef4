// velmora-bench compare: our road and its peer on the same tree, run alternately, as ratios.
#include "Bench.h"

#include "DebBuild.h"
#include "DebPackage.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// Runs per road; with three samples, the median of each measure is the middle sample.
constexpr int kRuns = 3;
// Package name for both roads, also used for the opt/ directory of the staging tree.
constexpr const char* kName = "velmora-compare";

void usage(std::FILE* to)
{
    std::fputs("usage: velmora-bench compare deb|win SRC_DIR\n"
               "Builds SRC_DIR with our road and with its peer, alternately, three times each, and prints\n"
               "the medians and the ratios ours / peer: \"ratio wall\", \"ratio cpu\" (user + system time),\n"
               "\"ratio size\", \"ratio rss\" (peak\n"
               "resident memory of the largest process), and for deb \"rss over floor\" (our peak over the\n"
               "uncompressed data archive plus its compressed form, the least an in-memory build holds).\n"
               "  deb: peer dpkg-deb --root-owner-group -Zgzip -z6 --build, on a staging copy laid out as\n"
               "       our package (DEBIAN/control, postinst, opt/NAME/, the desktop entry)\n"
               "  win: peer makensis with SetCompressor zlib (Debian package nsis)\n"
               "Run it on an otherwise quiet machine; only the ratios of one run mean something.\n",
               to);
}

// One child run: wall time from just before fork until the child is reaped, and CPU time and peak
// RSS from wait4's rusage (ru_maxrss is in KiB on Linux).
struct Sample {
    double wallSeconds = 0;
    double cpuSeconds = 0; // user and system, the peer's own children included
    long rssKiB = 0;
};

// Runs argv with stdout and stderr on /dev/null (stderr kept when it fails) and times it.
Sample timed(const std::vector<std::string>& argv)
{
    // execvp wants a NULL-terminated char* array; the pointers come from argv's strings, which
    // outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; exit status 127 then makes the parent's status check
        // throw.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    // A death by signal or any non-zero exit becomes an exception naming the program and its first
    // argument, and that ends all remaining runs.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed");
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {wall.count(), seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
}

std::uint64_t fileSize(const std::string& p)
{
    struct stat st {};
    // A missing file reads as size 0.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void writeText(const std::string& p, const std::string& text, mode_t mode)
{
    // Overwrites the whole file, then sets its mode explicitly, so the umask does not decide the
    // scripts' execute bits.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// Runs cmd through the shell; callers quote every path they splice in with quote().
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Wraps s in single quotes for the shell and writes each ' as '\'' so that it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Takes v by value so sorting leaves the caller's samples in run order; it returns element size/2,
// e.g. {2.5, 1.9, 2.1} sorts to {1.9, 2.1, 2.5} and gives 2.1.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Member `name` of an ar archive: its offset and size.
bool arMember(const std::string& file, const std::string& name, std::uint64_t& offset, std::uint64_t& size)
{
    std::ifstream in(file, std::ios::binary);
    char magic[8];
    // Skips the 8-byte global header without checking its content.
    if (!in.read(magic, 8))
        return false;
    // Walks the 60-byte member headers: the name is in bytes 0-15 and the decimal size in bytes
    // 48-57; the data follows the header and is padded to an even length.
    for (std::uint64_t at = 8;;) {
        char h[60];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(h, 60))
            return false;
        std::string n(h, 16);
        // The name ends at the first '/' or space, so a padded field reading data.tar.gz/ compares
        // equal to data.tar.gz.
        n = n.substr(0, n.find_first_of("/ "));
        size = std::stoull(std::string(h + 48, 10));
        offset = at + 60;
        if (n == name)
            return true;
        // Example: a header at 8 with size 1235 puts the data at 68 and the next header at 68 +
        // 1235 + 1 = 1304; reading past the last header returns false.
        at = offset + size + (size & 1);
    }
}

// Size of the data the gzip member at [offset, offset + size) of file holds.
std::uint64_t gunzippedSize(const std::string& file, std::uint64_t offset, std::uint64_t size)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    z_stream zs {};
    // 16 + MAX_WBITS asks zlib for a gzip wrapper; any setup or data error makes the function
    // return 0.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return 0;
    // 1 MiB input and output buffers; the inflated bytes are discarded and only their count is
    // kept.
    std::vector<unsigned char> buf(1 << 20), out(1 << 20);
    std::uint64_t total = 0;
    int rc = Z_OK;
    // Never reads more than size bytes, so nothing past the member is fed in; stops once the first
    // gzip stream ends.
    while (size > 0 && rc != Z_STREAM_END) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(size, buf.size())));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        size -= got;
        zs.next_in = buf.data();
        zs.avail_in = static_cast<uInt>(got);
        // Inflates the current chunk until a call leaves room in the output buffer, meaning the
        // input is used up or the stream has ended.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible with this input, so the loop moves
            // on to the next chunk instead of failing.
            if (rc < 0 && rc != Z_BUF_ERROR) {
                inflateEnd(&zs);
                return 0;
            }
            total += out.size() - zs.avail_out;
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
    }
    inflateEnd(&zs);
    return total;
}

// Commands and output paths of the two builds being compared.
struct Road {
    std::vector<std::string> ours, peer;
    std::string oursOut, peerOut;
};

// The staging tree dpkg-deb builds from: what our package holds, laid out as files.
void stageDeb(const std::string& source, const std::string& stage)
{
    using namespace velmora::deb;
    // Starts from the default fields so that the control file, the scripts and the desktop entry
    // match what our deb road writes under the same name.
    DebFields f = DefaultDebFields();
    f.packageName = kName;
    f.icon = velmora::path::includeTrailingDelimiter(source) + "icon.png";
    const std::string root = stage + "/opt/" + kName;
    ::mkdir((stage + "/DEBIAN").c_str(), 0755);
    writeText(stage + "/DEBIAN/control", ControlText(f), 0644);
    writeText(stage + "/DEBIAN/postinst", PostInstScript(f.installDir, f.packageName), 0755);
    writeText(stage + "/DEBIAN/preinst", PreInstScript(f.installDir, f.packageName), 0755);
    sh("mkdir -p " + quote(stage + "/opt") + " " + quote(stage + "/usr/share/applications"));
    writeText(stage + "/" + DesktopEntryTarName(f), DesktopEntryText(f, source), 0644);
    // Hard links where the file system allows them: the peer reads the same page-cached files.
    if (sh("cp -al " + quote(source) + " " + quote(root) + " 2>/dev/null") != 0) {
        // Clears what a partly failed hard-link copy left behind before copying afresh.
        sh("rm -rf " + quote(root));
        if (sh("cp -a " + quote(source) + " " + quote(root)) != 0)
            throw std::runtime_error("cannot copy " + source + " for the peer");
    }
    // What our walk leaves out: packages (earlier builds' outputs among them) and output temporaries.
    sh("find " + quote(root) + " -type f \\( -iname '*.deb' -o -name '.*.velmora-tmp-?\?\?\?\?\?' \\) -delete");
}

// Escapes text for an NSIS double-quoted string: $ is doubled and a double quote becomes $\" so
// that a"b$ turns into a$\"b$$.
std::string nsisString(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '$' ? std::string("$$") : c == '"' ? std::string("$\\\"") : std::string(1, c);
    return out;
}

} // namespace

// Checks arguments, finds the peer, makes a temporary work directory, then does kRuns alternating
// builds and prints the ratio lines; exits 1 on bad use or a failed build and 2 when the peer tool
// is missing.
int benchCompare(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    // argv[0] is "compare" here, so argv[1] is the road and argv[2] the source.
    if (argc != 3 || (std::strcmp(argv[1], "deb") != 0 && std::strcmp(argv[1], "win") != 0)) {
        usage(stderr);
        return 1;
    }
    const bool deb = std::strcmp(argv[1], "deb") == 0;
    std::string source = velmora::path::expand(argv[2]);
    // Trailing slashes are dropped so that joins such as source + "/icon.png" get a single slash;
    // a bare "/" is kept.
    while (source.size() > 1 && source.back() == '/')
        source.pop_back();
    if (!velmora::path::directoryExists(source)) {
        std::fprintf(stderr, "velmora-bench compare: \"%s\" is not a directory\n", argv[2]);
        return 1;
    }
    const std::string peerTool = deb ? "dpkg-deb" : "makensis";
    if (sh("command -v " + peerTool + " >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, deb ? "velmora-bench compare: dpkg-deb not found (Debian package dpkg)\n"
                                 : "velmora-bench compare: makensis not found: the Windows road's peer is "
                                   "missing; install the Debian package nsis to compare\n");
        return 2;
    }

    const char* tmpBase = std::getenv("TMPDIR");
    // mkdtemp replaces XXXXXX in place, hence the writable data() buffer; an empty TMPDIR counts
    // as unset.
    std::string work = std::string(tmpBase && *tmpBase ? tmpBase : "/tmp") + "/velmora-compare-XXXXXX";
    if (!::mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string self = "/proc/self/exe";
    char exe[4096];
    // Our road reruns this same executable, found through /proc/self/exe; readlink writes no
    // terminating NUL, so exactly n bytes are taken.
    const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string bench = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(argv[0]);

    Road road;
    int rc = 0;
    try {
        if (deb) {
            const std::string stage = work + "/stage";
            ::mkdir(stage.c_str(), 0755);
            stageDeb(source, stage);
            // Our package goes where DebOutputPath places it for the source directory, outside the
            // work directory, which is why it is unlinked separately at the end.
            road.oursOut = velmora::deb::DebOutputPath(source + "/", kName);
            road.peerOut = work + "/peer.deb";
            road.ours = {bench, "deb", source, "--name", kName, "--icon", source + "/icon.png"};
            road.peer = {"dpkg-deb", "--root-owner-group", "-Zgzip", "-z6", "--build", stage, road.peerOut};
        } else {
            road.oursOut = work + "/ours.exe";
            road.peerOut = work + "/peer.exe";
            // A minimal script: zlib compression, a per-user install under $TEMP, and every file
            // below source packed recursively.
            writeText(work + "/peer.nsi",
                      "Unicode true\nSetCompressor zlib\nRequestExecutionLevel user\n"
                      "OutFile \"" + nsisString(road.peerOut) + "\"\n"
                      "InstallDir \"$TEMP\\velmora-compare\"\n"
                      "Section\nSetOutPath \"$INSTDIR\"\nFile /r \"" + nsisString(source) + "/*\"\nSectionEnd\n",
                      0644);
            road.ours = {bench, "win", source, "--out", road.oursOut};
            road.peer = {"makensis", "-V1", work + "/peer.nsi"};
        }

        std::vector<double> oursWall, peerWall, oursCpu, peerCpu, oursRss, peerRss;
        std::uint64_t oursSize = 0, peerSize = 0, floor = 0;
        // Each run builds ours and then the peer, so drifts in machine load hit both sides alike;
        // outputs are removed before their builds so that a stale file is never measured.
        for (int i = 1; i <= kRuns; ++i) {
            ::unlink(road.oursOut.c_str());
            const Sample o = timed(road.ours);
            oursSize = fileSize(road.oursOut);
            // The floor is taken once, from our first package: data.tar.gz's inflated size plus
            // its compressed size, so 180 MB of data in a 60 MB member gives 240 MB.
            if (deb && i == 1) {
                std::uint64_t off = 0, size = 0;
                if (arMember(road.oursOut, "data.tar.gz", off, size))
                    floor = gunzippedSize(road.oursOut, off, size) + size;
            }
            ::unlink(road.oursOut.c_str());
            ::unlink(road.peerOut.c_str());
            const Sample p = timed(road.peer);
            peerSize = fileSize(road.peerOut);
            // One line per run, flushed so progress shows while the next builds run; RSS is
            // converted from KiB to MiB.
            std::printf("run %d ours wall %.2f s cpu %.2f s rss %.1f MiB size %llu | %s wall %.2f s cpu %.2f s rss %.1f "
                        "MiB size %llu\n",
                        i, o.wallSeconds, o.cpuSeconds, o.rssKiB / 1024.0, static_cast<unsigned long long>(oursSize),
                        peerTool.c_str(), p.wallSeconds, p.cpuSeconds, p.rssKiB / 1024.0,
                        static_cast<unsigned long long>(peerSize));
            std::fflush(stdout);
            oursCpu.push_back(o.cpuSeconds);
            peerCpu.push_back(p.cpuSeconds);
            oursWall.push_back(o.wallSeconds);
            peerWall.push_back(p.wallSeconds);
            oursRss.push_back(static_cast<double>(o.rssKiB));
            peerRss.push_back(static_cast<double>(p.rssKiB));
        }
        // Each ratio is ours over the peer, so a value above 1 means ours took more.
        std::printf("ratio wall %.3f\n", median(oursWall) / median(peerWall));
        // On a shared machine the processor time is the steadier figure.
        std::printf("ratio cpu %.3f\n", median(oursCpu) / median(peerCpu));
        // Size uses the last run's outputs, not a median.
        std::printf("ratio size %.4f\n", static_cast<double>(oursSize) / static_cast<double>(peerSize));
        std::printf("ratio rss %.2f\n", median(oursRss) / median(peerRss));
        // ru_maxrss is in KiB, so multiplying by 1024 gives bytes to divide by the floor: 307200
        // KiB over a 200 MiB floor prints 1.500.
        if (deb)
            std::printf("rss over floor %.3f\n", median(oursRss) * 1024.0 / static_cast<double>(floor));
    } catch (const std::exception& e) {
        // Any failed run or staging error lands here, and the cleanup below still runs.
        std::fprintf(stderr, "velmora-bench compare: %s\n", e.what());
        rc = 1;
    }
    ::unlink(road.oursOut.c_str());
    // Removes the staging tree, the peer's output and the NSIS script together with the work
    // directory.
    sh("rm -rf " + quote(work));
    return rc;
}

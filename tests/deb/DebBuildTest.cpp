// Input tests, output path and post-installation script of the Deb build command.
#include "DebBuild.h"

#include "DebTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>

using namespace velmora::deb;
using debtest::q;
using debtest::run;

namespace {

// Fields that pass, for a program and icon below work/app of the given directory.
DebFields validFields(const std::string& work)
{
    // Only the package name, program and icon are set here; the other fields take the library's
    // defaults. An edit to one field therefore leaves the rest valid, and the expected result
    // comes from that edit alone.
    DebFields f;
    f.packageName = "demo";
    f.version = kDefaultVersion;
    f.architecture = kDefaultArchitecture;
    f.maintainer = kDefaultMaintainer;
    f.description = kDefaultDescription;
    f.installDir = kDefaultInstallDir;
    f.appName = "Demo";
    f.exec = work + "/app/demo";
    f.icon = work + "/app/img/icon.png";
    f.category = kDefaultCategory;
    return f;
}

// One row of the refusal table: the source directory passed to CheckDebInput, an edit applied to
// valid fields, and the exact message expected, or nullopt when the input must pass.
struct InputCase {
    const char* what;
    std::string sourceDir;
    std::function<void(DebFields&)> edit;
    std::optional<std::string> message;
};

} // namespace

TEST(DebInput, RefusalsInOrder)
{
    // The icons the cases name exist below a temporary directory, which is also the current
    // directory for the relative cases.
    debtest::TempDir tmp;
    // W is the work directory, and app is the source directory that the icon file cases pass.
    const std::string W = tmp / "work", app = W + "/app";
    // Creates the icons the passing cases point at, among them one under a relative path that
    // resolves only from tmp, the current directory set below.
    for (const std::string& file : {app + "/img/icon.png", app + "/i.png", tmp / "rel/app/i.png"})
        debtest::writeFile(file, "png");
    // A FIFO, a link to an existing file and a dangling link cover the icon cases that are not
    // plain files. mkfifo must succeed, or the FIFO case would test a missing file instead.
    ASSERT_EQ(::mkfifo((app + "/fifo.png").c_str(), 0644), 0);
    debtest::fs::create_symlink("i.png", app + "/link.png");
    debtest::fs::create_symlink("none.png", app + "/dangling.png");
    // Moves to tmp for the relative cases and restores the earlier current directory on
    // destruction, so later tests see it unchanged.
    const struct Cwd {
        debtest::fs::path before = debtest::fs::current_path();
        explicit Cwd(const debtest::fs::path& to) { debtest::fs::current_path(to); }
        ~Cwd() { debtest::fs::current_path(before); }
    } cwd(tmp.path());

    // Message prefixes that the cases complete with the offending value.
    const std::string badName = "包名无效：", missing = "图标文件不存在：", tooLong = "包名过长：";
    // 238 bytes is the longest name accepted; a name one byte longer is refused, shown by its
    // first 32 bytes and an ellipsis.
    const std::string name238(238, 'a');
    // The rows also fix the order of the checks. Where an edit breaks two rules, the expected
    // message is the earlier check's: an empty icon before an empty maintainer, a missing icon
    // before a bad name, the name rule before the length, the length before the version, and the
    // install directory before the architecture.
    const InputCase cases[] = {
        {"all empty", "", [&](DebFields& f) { f = DebFields{}; }, "请填写包名并选择源目录！"},
        {"name without source", "", [&](DebFields&) {}, "请填写包名并选择源目录！"},
        {"source without name", W + "/app", [&](DebFields& f) { f.packageName.clear(); },
         "请填写包名并选择源目录！"},
        {"empty icon wins over later tests", W + "/app",
         [&](DebFields& f) { f.icon.clear(); f.maintainer.clear(); }, "请选择图标文件！"},
        {"empty maintainer", W + "/app", [&](DebFields& f) { f.maintainer.clear(); }, "请填维护者！"},
        {"empty description", W + "/app", [&](DebFields& f) { f.description.clear(); }, "请填描述！"},
        {"a maintainer of blanks", W + "/app", [&](DebFields& f) { f.maintainer = " \t "; }, "请填维护者！"},
        {"a maintainer of a line break, before the line break test", W + "/app",
         [&](DebFields& f) { f.maintainer = "\r\n"; }, "请填维护者！"},
        {"a maintainer of full-width, no-break and zero-width spaces", W + "/app",
         [&](DebFields& f) { f.maintainer = "\u3000\u00a0\u200b\ufeff"; }, "请填维护者！"},
        {"a blank maintainer before the description test", W + "/app",
         [&](DebFields& f) { f.maintainer = " "; f.description.clear(); }, "请填维护者！"},
        {"one visible character among blanks", W + "/app", [&](DebFields& f) { f.maintainer = "\u3000张 "; },
         std::nullopt},
        {"bytes that are no UTF-8 count as visible", W + "/app", [&](DebFields& f) { f.maintainer = "\xe3\x80"; },
         std::nullopt},
        {"line breaks only: past the empty test, no first line", W + "/app",
         [&](DebFields& f) { f.description = "\n\n"; }, "描述的第一行不能为空！"},
        {"icon in a sibling", W + "/app", [&](DebFields& f) { f.icon = W + "/app2/icon.png"; },
         "图标文件必须放在源目录中：" + W + "/app"},
        {"case counts", W + "/App", [&](DebFields& f) { f.icon = W + "/app/icon.png"; },
         "图标文件必须放在源目录中：" + W + "/App"},
        {"source itself is not inside", W + "/app/", [&](DebFields& f) { f.icon = W + "/app"; },
         "图标文件必须放在源目录中：" + W + "/app/"},
        {"expanded first", W + "/x/../app", [&](DebFields& f) { f.icon = W + "/app/./a/../i.png"; },
         std::nullopt},
        {"relative, message as typed", "rel/app", [&](DebFields& f) { f.icon = "rel/other/i.png"; },
         "图标文件必须放在源目录中：rel/app"},
        {"relative inside", "rel/app", [&](DebFields& f) { f.icon = "rel/app/i.png"; }, std::nullopt},
        {"an icon that names no file", app, [&](DebFields& f) { f.icon = app + "/none.png"; },
         missing + app + "/none.png"},
        {"a directory is no icon file", app, [&](DebFields& f) { f.icon = app + "/img"; }, missing + app + "/img"},
        {"a directory with a separator", app, [&](DebFields& f) { f.icon = app + "/img/"; },
         missing + app + "/img/"},
        {"a FIFO is no icon file (the walk skips it)", app, [&](DebFields& f) { f.icon = app + "/fifo.png"; },
         missing + app + "/fifo.png"},
        {"a link to a file is packed as the file", app, [&](DebFields& f) { f.icon = app + "/link.png"; },
         std::nullopt},
        {"a link to nothing", app, [&](DebFields& f) { f.icon = app + "/dangling.png"; },
         missing + app + "/dangling.png"},
        {"missing, relative, named as typed", "rel/app", [&](DebFields& f) { f.icon = "rel/app/./none.png"; },
         missing + "rel/app/./none.png"},
        {"missing icon before the name rule", app,
         [&](DebFields& f) { f.icon = app + "/none.png"; f.packageName = "a b"; }, missing + app + "/none.png"},
        {"icon test before name rule", W + "/app",
         [&](DebFields& f) { f.icon = "/elsewhere/i.png"; f.packageName = "a b"; },
         "图标文件必须放在源目录中：" + W + "/app"},
        {"name with space", W + "/app", [&](DebFields& f) { f.packageName = "my app"; }, badName + "my app"},
        {"name with slash", W + "/app", [&](DebFields& f) { f.packageName = "../etc"; }, badName + "../etc"},
        {"name with quote", W + "/app", [&](DebFields& f) { f.packageName = "a\";reboot;\""; },
         badName + "a\";reboot;\""},
        {"name starting with dot", W + "/app", [&](DebFields& f) { f.packageName = ".deb"; }, badName + ".deb"},
        {"name with Chinese", W + "/app", [&](DebFields& f) { f.packageName = "演示"; }, badName + "演示"},
        {"capitals and .DEB ending", W + "/app", [&](DebFields& f) { f.packageName = "Demo.DEB"; },
         std::nullopt},
        {"dpkg's other characters", W + "/app", [&](DebFields& f) { f.packageName = "a1+b-c.d_e"; },
         std::nullopt},
        {"a name of 238 bytes", app, [&](DebFields& f) { f.packageName = name238; }, std::nullopt},
        {"a name of 239 bytes", app, [&](DebFields& f) { f.packageName = name238 + "b"; },
         tooLong + std::string(32, 'a') + "…"},
        {"a long name is shown by its first 32 bytes", app,
         [&](DebFields& f) { f.packageName = "0123456789abcdefghijklmnopqrstuvwxyz" + name238; },
         tooLong + "0123456789abcdefghijklmnopqrstuv…"},
        {"the name rule before the length", app, [&](DebFields& f) { f.packageName = name238 + " b"; },
         badName + name238 + " b"},
        {"the length before the version", app,
         [&](DebFields& f) { f.packageName = name238 + "b"; f.version = "v1"; }, tooLong + std::string(32, 'a') + "…"},
        {"bad version", W + "/app", [&](DebFields& f) { f.version = "v1"; }, "版本号无效：v1"},
        {"version with line break", W + "/app", [&](DebFields& f) { f.version = "1.0\n"; },
         "此字段不能包含换行：版本"},
        {"version with carriage return", W + "/app", [&](DebFields& f) { f.version = "1.0\r"; },
         "此字段不能包含换行：版本"},
        {"line break in architecture", W + "/app", [&](DebFields& f) { f.architecture = "arm64\n"; },
         "此字段不能包含换行：架构"},
        {"line break in maintainer", W + "/app", [&](DebFields& f) { f.maintainer = "a\r\nb"; },
         "此字段不能包含换行：维护者"},
        {"line break in display name", W + "/app", [&](DebFields& f) { f.appName = "x\ny"; },
         "此字段不能包含换行：应用显示名"},
        {"line break in category", W + "/app", [&](DebFields& f) { f.category = "A;\nB"; },
         "此字段不能包含换行：类别"},
        {"no install directory selected", W + "/app", [&](DebFields& f) { f.installDir = ""; },
         "请选择安装目录！"},
        {"install directory not in the list", W + "/app", [&](DebFields& f) { f.installDir = "usr"; },
         "请选择安装目录！"},
        {"multi-line description is fine", W + "/app", [&](DebFields& f) { f.description = "a\nb"; },
         std::nullopt},
        {"no architecture selected", W + "/app", [&](DebFields& f) { f.architecture = ""; }, "架构无效："},
        {"architecture with underscore", W + "/app", [&](DebFields& f) { f.architecture = "x_y"; },
         "架构无效：x_y"},
        {"architecture pattern any", W + "/app", [&](DebFields& f) { f.architecture = "any"; }, "架构无效：any"},
        {"install directory before architecture", W + "/app",
         [&](DebFields& f) { f.installDir = ""; f.architecture = ""; }, "请选择安装目录！"},
        {"description of spaces", W + "/app", [&](DebFields& f) { f.description = "   "; },
         "描述的第一行不能为空！"},
        {"blank first line, text below", W + "/app", [&](DebFields& f) { f.description = " \t\v\f\r\nmore"; },
         "描述的第一行不能为空！"},
        {"architecture before description", W + "/app",
         [&](DebFields& f) { f.architecture = "-x"; f.description = " "; }, "架构无效：-x"},
        {"a first line with text, blank lines below", W + "/app",
         [&](DebFields& f) { f.description = "x\n\v\n\f"; }, std::nullopt},
    };
    // Each case starts from fresh valid fields, so one row's edit never carries into the next.
    for (const auto& c : cases) {
        DebFields f = validFields(W);
        c.edit(f);
        // Comparing optionals checks both whether a refusal happened and its exact text; c.what
        // names the failing row.
        EXPECT_EQ(CheckDebInput(f, c.sourceDir), c.message) << c.what;
    }
}

TEST(DebInput, VersionSyntax)
{
    // Accepted forms include an epoch up to 2147483647, further colons, hyphens after the first,
    // and ~ and + in the upstream part.
    for (const char* good : {"1.0.0", "0", "1:2.3-4", "1.0-a-b", "1:2:3", "1.0~rc1+dfsg", "2147483647:1"})
        EXPECT_TRUE(IsValidVersion(good)) << good;
    // Refused: empty, no leading digit, a trailing hyphen, an empty or non-numeric epoch, an epoch
    // above 2147483647, underscores, blanks, a tab and a full-width digit.
    for (const char* bad : {"", "abc", "1.0-", ":1.0", "a:1.0", "1.0_x", "1.0 x", " 1.0", "1.0-r_1",
                            "99999999999:1", "2147483648:1", "1:a", "1:", "-1", "1.0\t", "１.0"})
        EXPECT_FALSE(IsValidVersion(bad)) << bad;
}

TEST(DebInput, ArchitectureSyntax)
{
    // The accepted names mix letters, digits and inner hyphens; capitals and a leading digit are
    // allowed.
    for (const char* good : {"all", "amd64", "arm64", "i386", "armhf", "riscv64", "x32", "9a", "musl-linux-arm64",
                             "linux-any", "Amd64"})
        EXPECT_TRUE(IsValidArchitecture(good)) << good;
    // Refused: empty, the bare pattern any, a leading hyphen, and names with an underscore, blank,
    // dot, colon, slash, non-ASCII letter or line break.
    for (const char* bad : {"", "any", "-x", "x_y", "a b", "amd64 ", " amd64", "a.b", "a:b", "a/b", "架构", "x\n"})
        EXPECT_FALSE(IsValidArchitecture(bad)) << bad;
}

TEST(DebOutput, PathRule)
{
    const struct {
        const char* dir;
        const char* name;
        const char* out;
    } cases[] = {
        {"/work/app", "demo", "/work/app/demo.deb"},
        {"/work/app/", "demo", "/work/app/demo.deb"},
        {"C:\\app\\", "demo", "C:\\app\\demo.deb"},
        {"/work/app", "demo.DEB", "/work/app/demo.DEB"},
        {"/work/app", "demo.Deb", "/work/app/demo.Deb"},
        {"/work/app", "demo.debx", "/work/app/demo.debx.deb"},
        {"rel", "x", "rel/x.deb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DebOutputPath(c.dir, c.name), c.out) << c.dir << " " << c.name;
}

TEST(PostInst, ShapeAndValues)
{
    // A name with capitals and a dot makes the paths checked below exact, e.g. /home/demo.DEB.
    const std::string s = PostInstScript("home", "demo.DEB");
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\n');
    // The script must end in a newline and contain no carriage return, so each line reaches sh as
    // written.
    EXPECT_EQ(s.find('\r'), std::string::npos);
    // Nothing of root's is handed to the user, and no step runs through sudo.
    for (const char* absent : {"757", "chown", "sudo", "cp -f"})
        EXPECT_EQ(s.find(absent), std::string::npos) << absent;
    // start marks the first byte of the current line, so a newline found at i == start ends an
    // empty line.
    std::size_t lines = 0, empty = 0;
    for (std::size_t i = 0, start = 0; i < s.size(); ++i)
        if (s[i] == '\n') {
            ++lines;
            empty += i == start;
            start = i + 1;
        }
    // These totals fix the script's shape: adding or removing any line changes them.
    EXPECT_EQ(lines, 55u);
    EXPECT_EQ(empty, 6u);
    // rfind with position 0 returns 0 only when the script begins with this prefix: the shebang,
    // set -e, and an exit 0 unless dpkg passes configure.
    EXPECT_EQ(s.rfind("#!/bin/sh\nset -e\n\n[ \"$1\" = configure ] || exit 0\n\n", 0), 0u);
    // Fixed pieces: the install directory made as root with mode 755, a stop when the home is not
    // a directory, and the user's part run under setsid -w, a 30-second KILL timeout and env -i
    // before runuser, with its failure ignored.
    for (const std::string& line : std::initializer_list<std::string>{
             "\nDIR=\"/home/demo.DEB\"\nmkdir -p \"$DIR\"\nchmod 755 \"$DIR\"\n\n",
             "\n[ -d \"$TARGET_HOME\" ] || exit 0\nSRC_DESKTOP=\"/usr/share/applications/demo.DEB.desktop\"\n",
             "\n  setsid -w timeout -s KILL 30 \\\n"
             "  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\\n"
             "  HOME=\"$TARGET_HOME\" USER=\"$LOGUSER\" LOGNAME=\"$LOGUSER\" \\\n"
             "  runuser -u \"$LOGUSER\" -- sh -c '\n",
             "\n' sh \"$TARGET_HOME\" \"$SRC_DESKTOP\" \"demo.DEB.desktop\" \"$LOGUSER\" </dev/null >/dev/null 2>&1 "
             "|| true\n\nexit 0\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
}

namespace {

// The part of the post-installation script that runs as the user: the single-quoted text that
// `sh -c` gets.
std::string userPart(const std::string& script)
{
    // The user's part lies between the first "sh -c '" and the next "\n' sh ". An empty result
    // means a marker is missing; when the first is absent, find from npos also fails. The appended
    // newline makes the text end like a script.
    const std::string open = "sh -c '", close = "\n' sh ";
    const auto from = script.find(open);
    const auto to = script.find(close, from);
    if (from == std::string::npos || to == std::string::npos)
        return "";
    return script.substr(from + open.size(), to - from - open.size()) + "\n";
}

} // namespace

TEST(MaintainerScripts, ShellAndShellcheckAccept)
{
    debtest::TempDir tmp;
    // The third pair puts $( ), backquotes and a double quote in the directory, so the generated
    // scripts must still parse and pass shellcheck with such characters in their values.
    for (const auto& [dir, name] : {std::pair{"opt", "demo"}, std::pair{"home", "a+b.c_d"},
                                    std::pair{"o$(x)`y`\"", "n"}}) {
        const std::string post = PostInstScript(dir, name);
        ASSERT_NE(userPart(post), "");
        // The user's part begins with the newline that follows the opening quote, so prefixing a
        // shebang turns it into a script that sh -n and shellcheck judge on its own.
        for (const auto& script : {post, PreInstScript(dir, name), "#!/bin/sh" + userPart(post)}) {
            const std::string file = tmp / "script";
            debtest::writeFile(file, script, debtest::fs::perms(0755));
            const auto sh = run("sh -n " + q(file));
            EXPECT_EQ(sh.status, 0) << sh.out;
            const auto sc = run("shellcheck -s sh " + q(file));
            // The script text is printed with shellcheck's output, so a failure shows which of the
            // three scripts it was.
            EXPECT_EQ(sc.status, 0) << sc.out << script;
        }
    }
}

namespace {

// Stand-ins for the system commands, in bin: what records its call and what it may hand on.
struct StandIns {
    // bin holds every command the script can reach, and log collects one line per recorded call.
    explicit StandIns(const debtest::TempDir& tmp) : bin(tmp / "bin"), log(tmp / "log")
    {
        debtest::fs::create_directories(bin);
    }
    // Links each real tool into bin under the first path command -v prints, so the script finds it
    // with a PATH that names only bin.
    void link(std::initializer_list<const char*> tools) const
    {
        for (const char* tool : tools) {
            std::string where = run(std::string("command -v ") + tool).out;
            debtest::fs::create_symlink(where.substr(0, where.find('\n')), bin + "/" + tool);
        }
    }
    // Writes an executable sh script with the given body under the command's name in bin.
    void stub(const std::string& name, const std::string& body) const
    {
        debtest::writeFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n", debtest::fs::perms(0755));
    }
    // Records "NAME ARGS" and, once runuser's stand-in has run, the descriptors past 2 and the
    // names in the environment the process got, unless they are the user's few.
    void recorder(const std::string& name) const
    {
        // Open descriptors first, with builtins alone: a command substitution opens a pipe.
        stub(name, "open=\nfor f in /proc/$$/fd/*; do [ \"${f##*/}\" -gt 2 ] && [ -L \"$f\" ] && open=\"$open ${f##*/}\"; "
                   "done\nextra=\nfor n in $open; do [ \"$(readlink /proc/$$/fd/$n)\" = \"$0\" ] || extra=\"$extra $n\"; "
                   "done\n"
                   "names=$(tr '\\0' '\\n' < /proc/$$/environ | cut -d= -f1 | grep -vxE 'HOME|LOGNAME|PATH|PWD|USER' "
                   "| tr '\\n' ' ')\n"
                   "[ -e " + q(log + ".user") + " ] || extra= names=\n"
                   "echo \"" + name + " $*${extra:+ [fds$extra]}${names:+ [env $names]}\" >> " + q(log));
    }
    std::string bin, log;
};

} // namespace

// The script run against stand-ins for the system commands: what runs as root, and what the one
// chain of the user's part starts with; then the user's steps with the values the chain hands
// over (runuser's stand-in stays the same user).
TEST(PostInst, StepsInTheUsersHomeRunAsTheUser)
{
    debtest::TempDir tmp;
    const StandIns in(tmp);
    // apps replaces /usr/share/applications in the script below, so the desktop entry is copied
    // from the temporary tree.
    const std::string home = tmp / "home", apps = tmp / "apps/";
    debtest::fs::create_directories(home);
    debtest::writeFile(apps + "demo.desktop", "[Desktop Entry]\n");
    // These tools are real; the recorders set up next only log, so mkdir, chmod, cp and the rest
    // never touch the real file system.
    in.link({"awk", "head", "cut", "tr", "grep", "perl", "sh", "readlink"});
    for (const char* cmd : {"mkdir", "chmod", "chown", "cp", "gio", "update-desktop-database", "sudo"})
        in.recorder(cmd);
    // The wrappers record their own options and run the rest; env keeps the stand-ins' PATH.
    const std::string rec = "echo \"$(basename \"$0\")";
    in.link({"basename"});
    in.stub("setsid", rec + " $1\" >> " + q(in.log) + "\nshift\nexec \"$@\"");
    in.stub("timeout", rec + " $1 $2 $3\" >> " + q(in.log) + "\nshift 3\nexec \"$@\"");
    // runuser's stub also creates log.user, which makes the recorders that run after it report
    // extra descriptors and environment names.
    in.stub("runuser", rec + " $1 $2 $3\" >> " + q(in.log) + "\n: > " + q(in.log + ".user") + "\nshift 3\nexec \"$@\"");
    // The env stub logs -i and the assignments it receives. It then rebuilds the arguments with
    // PATH pointed at bin, so the stubs stay reachable, and execs the real env that command -v
    // finds.
    in.stub("env", "opts=\nfor a; do case $a in -i|*=*) opts=\"$opts $a\" ;; *) break ;; esac; done\n" + rec +
                       "$opts\" >> " + q(in.log) + "\nn=$#\nfor a; do case $a in PATH=*) a=PATH=" + q(in.bin) +
                       " ;; esac; set -- \"$@\" \"$a\"; done\nshift $n\nexec " +
                       run("command -v env").out.substr(0, run("command -v env").out.find('\n')) + " \"$@\"");
    // loginctl reports one session of alice's, and getent gives her the temporary home.
    in.stub("loginctl", "echo '  2 1000 alice seat0 tty2'");
    in.stub("getent", "echo 'alice:x:1000:1000::" + home + ":/bin/sh'");
    // The desktop session: the script that started the user's part, whose environment names a bus.
    in.stub("pgrep", "cut -d' ' -f4 /proc/$PPID/stat");
    in.stub("who", "true");

    std::string script = PostInstScript("opt", "demo");
    const std::string system = "/usr/share/applications/";
    // Replaces the first occurrence of the system applications directory, as it appears in
    // SRC_DESKTOP, with apps.
    script.replace(script.find(system), system.size(), apps);
    debtest::writeFile(tmp / "postinst", script, debtest::fs::perms(0755));
    // Started as a careless caller would: descriptors past 2 open, and a secret in the environment.
    const std::string start = "bash -c " + q("exec 7>/dev/null 12>/dev/null; exec env -i PATH=" + q(in.bin) +
                                             " SECRET=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/bus /bin/sh " +
                                             q(tmp / "postinst") + " configure");
    const auto r = run(start);
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string desk = home + "/桌面", entry = desk + "/demo.desktop";
    // Root's two steps, then the wrapper chain with its fixed options, then the user's steps. Only
    // gio reports anything extra, the bus address; no step shows descriptor 7 or 12 or SECRET.
    EXPECT_EQ(debtest::readFile(in.log),
              "mkdir -p /opt/demo\n"
              "chmod 755 /opt/demo\n"
              "setsid -w\n"
              "timeout -s KILL 30\n"
              "env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=" + home +
                  " USER=alice LOGNAME=alice\n"
              "runuser -u alice --\n"
              "mkdir -p " + desk + "\n"
              "cp --remove-destination " + apps + "demo.desktop " + entry + "\n"
              "chmod 755 " + entry + "\n"
              "gio set " + entry + " metadata::trusted true [env DBUS_SESSION_BUS_ADDRESS ]\n"
              "update-desktop-database " + home + "/.local/share/applications\n");

    // A user's part that fails still leaves the package configured.
    in.stub("setsid", "exit 1");
    const auto failing = run(start);
    EXPECT_EQ(failing.status, 0) << failing.out;
}

// No user, root, or a user without a usable home: the directory step only, then status 0. dpkg's
// other calls (an aborted upgrade, removal or deconfiguration) do nothing at all.
TEST(PostInst, NoUsableUserStopsAfterTheDirectory)
{
    debtest::TempDir tmp;
    const std::string bin = tmp / "bin", log = tmp / "log";
    debtest::fs::create_directories(bin);
    // a-file is the regular file that serves as a home in the last case.
    debtest::writeFile(tmp / "a-file", "");
    for (const char* tool : {"awk", "head", "cut", "basename"}) {
        std::string where = run(std::string("command -v ") + tool).out;
        debtest::fs::create_symlink(where.substr(0, where.find('\n')), bin + "/" + tool);
    }
    auto stub = [&](const std::string& name, const std::string& body) {
        debtest::writeFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n", debtest::fs::perms(0755));
    };
    // Each command that could change something is a recorder, so the log lists exactly what ran.
    for (const char* cmd : {"mkdir", "chmod", "chown", "setsid", "runuser", "cp", "sudo", "perl"})
        stub(cmd, "echo \"$(basename \"$0\") $*\" >> " + q(log));
    // loginctl finds no session, so who alone names the user in these cases.
    stub("loginctl", "true");
    debtest::writeFile(tmp / "postinst", PostInstScript("home", "demo"), debtest::fs::perms(0755));
    const struct {
        const char* what;
        const char* who;
        std::string passwd; // what getent prints for the user
    } cases[] = {
        {"no user", "true", ""},
        {"root", "echo 'root pts/0'", "root:x:0:0:root:/root:/bin/sh"},
        {"not in the passwd database", "echo 'ghost pts/0'", ""},
        {"no home in the entry", "echo 'bob pts/0'", "bob:x:1001:1001:::/bin/sh"},
        {"home is not a directory", "echo 'bob pts/0'", "bob:x:1001:1001::" + (tmp / "a-file") + ":/bin/sh"},
    };
    for (const auto& c : cases) {
        stub("who", c.who);
        // With no passwd line, getent exits 2 as it would for an unknown user.
        stub("getent", c.passwd.empty() ? "exit 2" : "echo " + q(c.passwd));
        // The log is removed before each run, so it holds only that run's calls.
        debtest::fs::remove(log);
        const auto r = run("env -i PATH=" + q(bin) + " /bin/sh " + q(tmp / "postinst") + " configure");
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
        EXPECT_EQ(debtest::readFile(log), "mkdir -p /home/demo\nchmod 755 /home/demo\n") << c.what;
    }
    stub("who", "echo 'bob pts/0'");
    // A usable user whose home is the temporary directory, so the outcome below depends on dpkg's
    // argument alone.
    stub("getent", "echo " + q("bob:x:1001:1001::" + tmp.str() + ":/bin/sh"));
    // Any first argument other than configure, including none, must exit before the directory step
    // and leave no log.
    for (const char* call : {"abort-upgrade 1.0.1", "abort-remove", "abort-deconfigure in-favour x 1.0", ""}) {
        debtest::fs::remove(log);
        const auto r = run("env -i PATH=" + q(bin) + " /bin/sh " + q(tmp / "postinst") + " " + call);
        EXPECT_EQ(r.status, 0) << call << ": " << r.out;
        EXPECT_FALSE(debtest::fs::exists(log)) << call << ": " << debtest::readFile(log);
    }
}

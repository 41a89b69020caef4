// What dpkg makes of the packages: each field case installed into a throwaway root, and the
// post-installation script run by a real `dpkg --configure` for the users a machine may have.
#include "DebBuild.h"
#include "DebPackage.h"

#include "DebTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

using namespace velmora::deb;
using debtest::fs::perms;
using debtest::q;
using debtest::readFile;
using debtest::run;
using debtest::TempDir;
using debtest::writeFile;

namespace {

// A package for every root: architecture "all".
DebFields demoFields(const std::string& src)
{
    DebFields f = debtest::demoFields(src);
    f.architecture = "all";
    return f;
}

void makeSource(const std::string& src)
{
    writeFile(src + "/demo", "#!/bin/sh\necho demo\n", perms(0755));
    writeFile(src + "/demo.png", "png");
    writeFile(src + "/lib/x.so", "x");
    for (const char* d : {"", "/lib"})
        debtest::fs::permissions(src + d, perms(0755));
}

// An empty dpkg database under root.
void makeDatabase(const std::string& root)
{
    for (const char* d : {"/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/lib/dpkg/triggers", "/dev"})
        debtest::fs::create_directories(root + d);
    for (const char* file : {"/var/lib/dpkg/status", "/var/lib/dpkg/available", "/dev/null"})
        writeFile(root + file, "");
}

std::string dpkgAt(const std::string& root)
{
    return "env -u SUDO_USER dpkg --root=" + q(root) + " --force-not-root --log=/dev/null ";
}

// A field of an installed package's entry in the database; "" when it has none.
std::string packageField(const std::string& root, const std::string& field, const std::string& name = "demo")
{
    const auto s = run("dpkg --root=" + q(root) + " -s " + q(name));
    const std::string key = "\n" + field + ": ";
    const auto at = s.out.find(key);
    return at == std::string::npos ? "" : s.out.substr(at + key.size(), s.out.find('\n', at + 1) - at - key.size());
}

std::string packageStatus(const std::string& root, const std::string& name = "demo")
{
    return packageField(root, "Status", name);
}

} // namespace

// Each case is built as typed, checked, and handed to dpkg: what we refuse, dpkg refuses too
// (one exception: a blank synopsis above further lines, which dpkg takes but is no description).
TEST(DpkgFields, RefusedWhereDpkgRefuses)
{
    TempDir tmp;
    const std::string src = tmp / "src";
    makeSource(src);
    std::string native = run("dpkg --print-architecture").out;
    native.erase(native.find_last_not_of('\n') + 1);
    const bool asRoot = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<void(DebFields&)> edit;
        std::optional<std::string> refusal;
        bool dpkgInstalls;
        const char* description; // what dpkg-deb --field shows, for an installed package
    } cases[] = {
        {"one line", [](DebFields&) {}, std::nullopt, true, "A demo\n"},
        {"continuation lines, blank ones as \" .\"",
         [](DebFields& f) { f.description = "short\nlong text\n\nmore\n   \n\v\n\f\n\t\r"; }, std::nullopt, true,
         "short\n long text\n .\n more\n .\n .\n .\n .\n"},
        {"lines starting with a dot shown verbatim", [](DebFields& f) { f.description = "x\n.NET\n..\n."; },
         std::nullopt, true, "x\n  .NET\n  ..\n  .\n"},
        {"carriage return before line feed dropped", [](DebFields& f) { f.description = "dos\r\nline\r\n"; },
         std::nullopt, true, "dos\n line\n .\n"},
        {"native architecture", [&](DebFields& f) { f.architecture = native; }, std::nullopt, true, "A demo\n"},
        {"foreign architecture", [](DebFields& f) { f.architecture = "arm64"; }, std::nullopt, true, "A demo\n"},
        {"capitals are dpkg's syntax too", [](DebFields& f) { f.architecture = "Arm64"; }, std::nullopt, true,
         "A demo\n"},
        {"no architecture", [](DebFields& f) { f.architecture = ""; }, "架构无效：", false, nullptr},
        {"architecture pattern any", [](DebFields& f) { f.architecture = "any"; }, "架构无效：any", false, nullptr},
        {"underscore in the architecture", [](DebFields& f) { f.architecture = "x_y"; }, "架构无效：x_y", false,
         nullptr},
        {"architecture starting with -", [](DebFields& f) { f.architecture = "-x"; }, "架构无效：-x", false, nullptr},
        {"line break in the version", [](DebFields& f) { f.version = "1.0\n"; }, "此字段不能包含换行：版本", false,
         nullptr},
        {"line break in the architecture", [](DebFields& f) { f.architecture = "all\n"; },
         "此字段不能包含换行：架构", false, nullptr},
        {"description of spaces", [](DebFields& f) { f.description = "   "; }, "描述的第一行不能为空！", false,
         nullptr},
        {"description of a form feed", [](DebFields& f) { f.description = "\f"; }, "描述的第一行不能为空！", false,
         nullptr},
        {"blank synopsis above text", [](DebFields& f) { f.description = " \t\v\r\nmore"; },
         "描述的第一行不能为空！", true, nullptr},
        // dpkg unpacks the desktop entry as NAME.desktop.dpkg-new, at most 255 bytes.
        {"a name of 238 bytes", [](DebFields& f) { f.packageName = std::string(238, 'n'); }, std::nullopt, true,
         "A demo\n"},
        {"a name of 239 bytes", [](DebFields& f) { f.packageName = std::string(239, 'n'); },
         "包名过长：" + std::string(32, 'n') + "…", false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        DebFields f = demoFields(src);
        c.edit(f);
        EXPECT_EQ(CheckDebInput(f, src), c.refusal) << c.what;

        // Built regardless of the refusal, to see what dpkg makes of it.
        const std::string deb = tmp / ("p" + std::to_string(n) + ".deb"), root = tmp / ("r" + std::to_string(n));
        ++n;
        ASSERT_TRUE(BuildDeb(f, src, deb, "", "", {}, {})) << c.what;
        makeDatabase(root);
        if (!f.architecture.empty() && f.architecture != "all" && f.architecture != native)
            run(dpkgAt(root) + "--add-architecture " + q(f.architecture));
        const auto inst = run(dpkgAt(root) + (asRoot ? "--install " : "--unpack ") + q(deb));
        const std::string status = packageStatus(root, f.packageName);
        if (!c.dpkgInstalls) {
            EXPECT_NE(inst.status, 0) << c.what << ": " << inst.out;
            EXPECT_TRUE(status == "" || status == "install ok not-installed") << c.what << ": " << status;
            continue;
        }
        EXPECT_EQ(inst.status, 0) << c.what << ": " << inst.out;
        EXPECT_EQ(inst.out.find("warning"), std::string::npos) << c.what << ": " << inst.out;
        EXPECT_EQ(status, asRoot ? "install ok installed" : "install ok unpacked") << c.what;
        const auto info = run("dpkg-deb --info " + q(deb));
        EXPECT_EQ(info.status, 0) << c.what << ": " << info.out;
        EXPECT_NE(info.out.find("\n Architecture: " + f.architecture + "\n"), std::string::npos) << info.out;
        if (c.description) {
            EXPECT_EQ(run("dpkg-deb --field " + q(deb) + " Description").out, c.description) << c.what;
        }
    }
}

namespace {

// The tools the scripts call, with their libraries, PAM for runuser, perl with its base
// library, and name lookups from the root's own /etc/passwd; the user's probe; files only root
// may read.
constexpr const char* kToolsScript = R"sh(
set -eu
R=$1
PROBE=$2
for l in bin sbin lib lib64; do
    if [ -L /$l ]; then t=$(readlink /$l); mkdir -p "$R/${t#/}"; ln -s "$t" "$R/$l"; fi
done
copy() {
    for f in "$1" $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*'); do
        [ -e "$R$f" ] || { mkdir -p "$R$(dirname "$f")" && cp -L "$f" "$R$f"; }
    done
}
for b in sh mkdir chmod chown awk head cut getent runuser setsid timeout cp tr grep pgrep ps id readlink env \
    sleep stat find perl update-desktop-database; do
    copy "$(command -v $b)"
done
perlbase=$(perl -e 'print grep { m{/perl-base$} } @INC')
mkdir -p "$R$(dirname "$perlbase")"
cp -a "$perlbase" "$R$perlbase"
for m in /lib/x86_64-linux-gnu/security/pam_*.so /usr/lib/*/security/pam_*.so; do
    [ -e "$m" ] && copy "$m"
done
mkdir -p "$R/etc/pam.d" "$R/etc/security" "$R/usr/local/bin" "$R/usr/local/lib" "$R/proc" "$R/srv/keep" "$R/home"
cp /etc/pam.d/runuser /etc/pam.d/other /etc/pam.d/common-* "$R/etc/pam.d/"
cp /etc/security/limits.conf "$R/etc/security/"
printf 'passwd: files\ngroup: files\nshadow: files\n' > "$R/etc/nsswitch.conf"
cat > "$R/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/sh
alice:x:1000:1000::/home/alice:/bin/sh
nohome:x:1001:1001:::/bin/sh
filehome:x:1002:1002::/srv/keep/file:/bin/sh
EOF
printf 'root:x:0:\nalice:x:1000:\nnohome:x:1001:\nfilehome:x:1002:\n' > "$R/etc/group"
echo "root's" > "$R/srv/keep/file"
echo "root's" > "$R/etc/keep"
install -d -m 700 "$R/root"
for n in 7 12; do echo "root's only" > "$R/root/secret$n"; chmod 600 "$R/root/secret$n"; done
cp "$PROBE" "$R/usr/local/lib/velmora-probe"
# A desktop session of alice's whose environment names its bus.
cp "$R$(command -v sleep)" "$R/usr/bin/gnome-session"
# Stand-ins ahead of the real commands: each records its pid, uid, session, controlling
# terminal, its descriptors and the names in its environment, then becomes the real command in
# the same process. gio has no real one: it answers at once, or, where /gio.hangs exists, never
# (deaf to SIGTERM too). While a probe of the user's watches, a stand-in running as the user
# first waits, with shell builtins alone so that nothing starts meanwhile, until the probe has it
# in hand: the first process of a user's chain is then seen from its start.
cat > "$R/usr/local/lib/stand-in" <<'EOF'
#!/bin/sh
name=${0##*/}
if [ -e /probe.on ]; then
    while :; do
        uid= tracer=
        while read -r key value _; do
            case $key in Uid:) uid=$value ;; TracerPid:) tracer=$value ;; esac
        done < /proc/$$/status
        if [ "$uid" = 0 ] || [ "$tracer" != 0 ]; then break; fi
    done
fi
# Open descriptors first, with builtins alone: a command substitution opens a pipe.
open=
for f in /proc/$$/fd/*; do
    [ -L "$f" ] && open="$open ${f##*/}"
done
fds= ttyfds=
for n in $open; do
    target=$(readlink /proc/$$/fd/$n)
    [ "$target" = "$0" ] && continue # the script itself, which sh reads
    fds="$fds${fds:+,}$n"
    case $target in /dev/pts/*|/dev/tty*|/dev/console|/dev/ptmx) ttyfds="$ttyfds,$n" ;; esac
done
names=$(tr '\0' '\n' < /proc/$$/environ | cut -d= -f1 | tr '\n' ,)
printf '%s\n' "$name pid=$$ uid=$(id -u) sid=$(ps -o sid= -p $$ | tr -d ' ') tty=$(ps -o tty= -p $$ | tr -d ' ') \
0=$(readlink /proc/$$/fd/0) 1=$(readlink /proc/$$/fd/1) 2=$(readlink /proc/$$/fd/2) fds=$fds ttyfds=$ttyfds \
env=${names%,}: $(printf '%s' "$*" | tr '\n' ' ')" >> /steps.log
if [ "$name" = gio ]; then
    [ -e /gio.hangs ] || exit 0
    trap "" TERM
    while :; do sleep 1; done
fi
# The command gets the environment this process got: sh exports PWD of its own accord.
case ",$names" in *,PWD,*) ;; *) unset PWD ;; esac
for dir in /usr/sbin /usr/bin /sbin /bin; do
    [ -x "$dir/$name" ] && exec "$dir/$name" "$@"
done
exit 127
EOF
for c in setsid timeout runuser sh mkdir chmod chown cp gio update-desktop-database; do
    cp "$R/usr/local/lib/stand-in" "$R/usr/local/bin/$c"
    chmod 755 "$R/usr/local/bin/$c"
done
: > "$R/steps.log"
: > "$R/dpkg.sid"
chmod 666 "$R/steps.log"
)sh";

// Run by script(1) inside a private mount and pid namespace (everything in it dies with it):
// /dev and /proc for the root, dpkg's session noted, alice's session and, where asked, alice's
// probe; then dpkg configures the package on the terminal script gives it, started as a careless
// caller would: two descriptors open on files only root may read (one past the nine a shell
// redirection can name) and a secret in its environment.
constexpr const char* kConfigureScript = R"sh(
set -eu
mount --rbind /dev "$R/dev"
mount -t proc proc "$R/proc"
cut -d' ' -f6 "$R/proc/$$/stat" > "$R/dpkg.sid"
chroot --userspec=1000:1000 "$R" /usr/bin/env -i DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus \
    /usr/bin/gnome-session 600 &
if [ -e "$R/probe.on" ]; then
    chroot --userspec=1000:1000 "$R" /usr/bin/env -i /usr/local/lib/velmora-probe 1000 /probe.log \
        "$(cat "$R/probe.on")" </dev/null >/dev/null 2>&1 &
    until [ -s "$R/probe.log" ]; do sleep 0.05; done
fi
exec 7>>"$R/root/secret7" 12>>"$R/root/secret12"
exec env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin VELMORA_ROOT_SECRET=hunter2 \
    ${LOGIN:+SUDO_USER="$LOGIN"} dpkg --root="$R" --log=/dev/null --configure demo
)sh";

// A root with the tools and an empty dpkg database, made once for every test that needs one.
const std::string& toolsRoot()
{
    static TempDir dir;
    static const std::string base = [] {
        const std::string root = dir / "base";
        makeDatabase(root);
        writeFile(dir / "tools.sh", kToolsScript);
        const auto tools = run("sh " + q(dir / "tools.sh") + " " + q(root) + " " + q(VELMORA_USER_PROBE));
        EXPECT_EQ(tools.status, 0) << tools.out;
        return root;
    }();
    return base;
}

// Every path below root except the database and the given ones, with what a change touches.
std::string snapshotCommand(const std::string& root, const std::vector<std::string>& skipped)
{
    std::string prune = "-path ./var/lib/dpkg";
    for (const auto& p : skipped)
        prune += " -o -path ." + p;
    return "cd " + q(root) + " && find . \\( " + prune +
           " \\) -prune -o -printf '%p %y %m %U:%G %s %T@ %l\\n' | sort";
}

std::set<std::string> splitSet(const std::string& s, char sep)
{
    std::set<std::string> out;
    std::istringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty())
            out.insert(item);
    return out;
}

// What a process of the user's may find in its environment: the names root sets before the uid
// changes, and PWD, which the user's own shell exports ("/", dpkg's working directory). The bus
// address is for gio alone.
const std::set<std::string> kUserEnvironment = {"HOME", "LOGNAME", "PATH", "USER"};
bool allowedName(const std::string& name, bool gio)
{
    return kUserEnvironment.contains(name) || name == "PWD" || (gio && name == "DBUS_SESSION_BUS_ADDRESS");
}

// A stand-in's line: "cmd pid=P uid=U sid=S tty=T 0=F 1=F 2=F fds=N,... ttyfds=,N... env=NAME,...: args".
struct Step {
    std::string line, name, pid, uid, sid, tty, fds, args;
    std::set<std::string> env;
    bool quiet = false; // 0, 1 and 2 on /dev/null, no other descriptor on a terminal
};

std::vector<Step> readSteps(const std::string& file)
{
    std::vector<Step> steps;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        Step s;
        s.line = line;
        const auto colon = line.find(": ");
        std::istringstream words(line.substr(0, colon));
        std::string word, loud;
        words >> s.name;
        while (words >> word) {
            const auto eq = word.find('=');
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "pid")
                s.pid = value;
            else if (key == "uid")
                s.uid = value;
            else if (key == "sid")
                s.sid = value;
            else if (key == "tty")
                s.tty = value;
            else if (key == "fds")
                s.fds = value;
            else if (key == "env")
                s.env = splitSet(value, ',');
            else if (key == "ttyfds" || value != "/dev/null")
                loud += value;
        }
        s.quiet = loud.empty();
        if (colon != std::string::npos)
            s.args = line.substr(colon + 2);
        steps.push_back(s);
    }
    return steps;
}

bool isWrapper(const std::string& name) { return name == "setsid" || name == "timeout" || name == "runuser"; }

// One line of the probe's log (see UserProbe.c).
struct Seen {
    std::string line, event, argv;
    int pid = 0, ppid = 0;
    std::map<int, std::string> fds; // number, target
    std::set<std::string> env;
};

std::vector<Seen> readProbe(const std::string& file)
{
    std::vector<Seen> seen;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');)
            f.push_back(x);
        if (f.size() < 5)
            continue; // "ready"
        f.resize(6);
        Seen s {line, f[0], f[3], std::stoi(f[1]), std::stoi(f[2]), {}, splitSet(f[5], ',')};
        for (const auto& item : splitSet(f[4], ' '))
            s.fds[std::stoi(item)] = item.substr(item.find('>') + 1);
        seen.push_back(s);
    }
    return seen;
}

// Whether a command line runs gio: the program itself or a script of that name.
bool runsGio(const std::string& argv)
{
    std::istringstream words(argv);
    std::string first, second;
    words >> first >> second;
    auto base = [](const std::string& w) { return w.substr(w.find_last_of('/') + 1); };
    return base(first) == "gio" || (base(first).ends_with("sh") && base(second) == "gio");
}

// Everything of root's that the probe found in a process of the user's, one line each: a
// descriptor past 2 when a program starts, one on a file only root may read, a name in the
// environment beyond the user's few; and the first process of a chain (what runuser started)
// with anything but exactly the environment root set. A process caught in the middle of its
// execve shows no command line or environment yet: its start is judged by the next record.
std::string rootsLeftovers(const std::vector<Seen>& seen)
{
    std::set<int> traced, heads;
    std::map<int, bool> gio; // the process runs gio, or descends from one
    std::string found;
    int lines = 0;
    for (const Seen& s : seen) {
        if (s.event == "fork")
            gio[s.pid] = gio[s.ppid];
        else
            gio[s.pid] = gio[s.pid] || runsGio(s.argv);
        if (s.event == "attach" && !traced.contains(s.ppid))
            heads.insert(s.pid);
        traced.insert(s.pid);
        std::string fds, names;
        for (const auto& [fd, target] : s.fds)
            if (target.starts_with("/root/") || (s.event == "exec" && fd > 2))
                fds += " " + std::to_string(fd) + ">" + target;
        for (const auto& name : s.env)
            if (!allowedName(name, gio[s.pid]))
                names += " " + name;
        const bool head = !s.argv.empty() && heads.erase(s.pid) && s.env != kUserEnvironment;
        if (fds.empty() && names.empty() && !head)
            continue;
        if (++lines > 12)
            continue;
        found += "\n  " + s.event + " " + std::to_string(s.pid) + " (" + s.argv.substr(0, 60) + "):";
        if (!fds.empty())
            found += " descriptors" + fds + ";";
        if (!names.empty())
            found += " environment" + names + ";";
        if (head) {
            found += " started with the environment";
            for (const auto& name : s.env)
                found += " " + name;
            found += ", not exactly HOME LOGNAME PATH USER;";
        }
    }
    if (lines > 12)
        found += "\n  ... and " + std::to_string(lines - 12) + " more";
    return found;
}

} // namespace

// dpkg configures the package on a terminal, as root does at a console, started with root-only
// files open and a secret in its environment, and stand-ins record every command the script
// starts. A process of the user's is the user's to trace: one still in root's session could be
// made to type into root's terminal, one holding root's descriptors could write to root's files,
// and its environment is readable. So the user's part is detached by root before it becomes the
// user, and starts with descriptors 0-2 on /dev/null and a fixed environment. A part that hangs
// (a FIFO in the user's home, a bus that never answers, a user who stops every process) is cut
// off as a whole, and nothing of the user's fails the package. Where a probe of the user's
// watches, it sees every process of the user's, the shell that runs the steps included.
TEST(DpkgPostInst, UserStepsAreDetachedAndCannotFailThePackage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dpkg runs maintainer scripts chrooted only as root";
    if (run("unshare --mount --pid --fork --kill-child true").status != 0 || run("command -v script").status != 0)
        GTEST_SKIP() << "no private namespaces or no script(1) here";

    TempDir tmp;
    const std::string src = tmp / "src", deb = tmp / "demo.deb";
    makeSource(src);
    const DebFields f = demoFields(src);
    ASSERT_TRUE(BuildDeb(f, src, deb, PostInstScript(f.installDir, f.packageName),
                         PreInstScript(f.installDir, f.packageName), {}, {}));
    const std::string base = toolsRoot();
    writeFile(tmp / "configure.sh", kConfigureScript);

    const std::string home = "/home/alice", desktop = home + "/Desktop", entry = desktop + "/demo.desktop";
    const std::string apps = home + "/.local/share/applications", fresh = home + "/桌面/demo.desktop";
    const std::string hers = "install -d -o 1000 -g 1000 ";
    const std::string probe = " && : > probe.log && chown 1000 probe.log && echo ";
    const std::vector<std::string> allSteps = {"mkdir", "cp", "chmod", "gio", "update-desktop-database"};
    const std::vector<std::string> noMkdir = {"cp", "chmod", "gio", "update-desktop-database"};
    const struct {
        const char* what;
        const char* login; // SUDO_USER; nullptr: none
        std::string setup;  // shell lines run in the root before dpkg
        std::optional<std::vector<std::string>> userSteps; // none: the user's part never starts
        std::string placed; // the desktop entry the user gets; "" when none
        int bound = 90;     // seconds before the run counts as hung
    } cases[] = {
        {"no user", nullptr, "", std::nullopt, ""},
        {"root", "root", "", std::nullopt, ""},
        {"a user not in the passwd database", "ghost", "", std::nullopt, ""},
        {"a user with no home", "nohome", "", std::nullopt, ""},
        {"a user whose home is a file", "filehome", "", std::nullopt, ""},
        {"a user with a fresh home", "alice", hers + "." + home, allSteps, fresh},
        {"a root-owned desktop folder", "alice", hers + "." + home + " && install -d ." + desktop, noMkdir, ""},
        {"a desktop folder that is a link to a root-owned one", "alice",
         hers + "." + home + " && ln -s /srv/keep ." + desktop + " && chown -h 1000:1000 ." + desktop, noMkdir,
         ""},
        {"a link to a root file at the destination", "alice",
         hers + "." + home + " ." + desktop + " && ln -s /etc/keep ." + entry + " && chown -h 1000:1000 ." + entry,
         noMkdir, entry},
        {"a FIFO at the destination", "alice",
         hers + "." + home + " ." + desktop + " && mkfifo ." + entry + " && chown 1000:1000 ." + entry, noMkdir,
         entry},
        {"a FIFO among the user's desktop entries", "alice",
         hers + "." + home + " ." + home + "/.local ." + home + "/.local/share ." + apps + " && mkfifo ." + apps +
             "/evil.desktop && chown 1000:1000 ." + apps + "/evil.desktop",
         allSteps, fresh},
        // The bound ends the user's whole part: what comes after gio does not run.
        {"a bus that never answers", "alice", hers + "." + home + " && touch ./gio.hangs",
         std::vector<std::string>{"mkdir", "cp", "chmod", "gio"}, fresh},
        {"a probe of the user's watching every process", "alice", hers + "." + home + probe + "watch > probe.on",
         allSteps, fresh},
        // Every process of the user's is stopped as it starts and never resumed. dpkg must still
        // finish: the bound of 60 s here is a hang guard well above the script's own bound on
        // the user's part, not a measure of speed.
        {"a probe of the user's holding every process", "alice", hers + "." + home + probe + "hold > probe.on",
         std::vector<std::string>{}, "", 60},
    };
    // Each case in a root of its own, all prepared and configured at once: a part that hangs
    // holds up only its own case.
    const std::vector<std::string> notSnapshot = {home, "/steps.log", "/dpkg.sid", "/probe.log"};
    constexpr int kNotPrepared = -2;
    std::vector<std::string> roots;
    std::vector<std::future<debtest::RunResult>> runs;
    for (const auto& c : cases) {
        const std::string root = tmp / ("root" + std::to_string(roots.size()));
        roots.push_back(root);
        const std::string prepare = "cp -a " + q(base) + " " + q(root) + " && " + dpkgAt(root) + "--unpack " +
                                    q(deb) + " && cd " + q(root) + (c.setup.empty() ? "" : " && " + c.setup) +
                                    " && " + snapshotCommand(root, notSnapshot) + " > " + q(root + ".before");
        // script(1) gives dpkg a terminal and a session of its own; sh, the namespace's first
        // process, reaps what is left behind, so script reports dpkg's own status. The outer
        // bound ends a run that hangs.
        const std::string inner = "script -qec " + q("bash " + q(tmp / "configure.sh")) + " /dev/null; exit $?";
        const std::string cmd = "R=" + q(root) + (c.login ? std::string(" LOGIN=") + c.login : std::string()) +
                                " timeout -k 5 " + std::to_string(c.bound) +
                                " unshare --mount --pid --fork --kill-child sh -c " + q(inner) + " </dev/null";
        runs.push_back(std::async(std::launch::async, [prepare, cmd] {
            const auto p = run(prepare);
            return p.status == 0 ? run(cmd) : debtest::RunResult {kNotPrepared, p.out};
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string& root = roots[i];
        const auto r = runs[i].get();
        ASSERT_NE(r.status, kNotPrepared) << c.what << ": preparing its root failed: " << r.out;
        EXPECT_EQ(r.status, 0) << c.what << (r.status == 124 ? ": still running after the bound" : "") << ": "
                               << r.out;
        EXPECT_EQ(packageStatus(root), "install ok installed") << c.what << ": " << r.out;

        const auto changed =
            run("bash -c " + q("diff " + q(root + ".before") + " <(" + snapshotCommand(root, notSnapshot) + ")"));
        EXPECT_EQ(changed.status, 0) << c.what << ": something outside the user's home changed\n" << changed.out;
        const auto owners = run("find " + q(root + "/opt/demo") + " ! -user 0 -o ! -group 0");
        EXPECT_EQ(owners.out, "") << c.what << ": the installed files stay root's";
        EXPECT_EQ(debtest::fs::status(root + "/opt/demo").permissions(), perms(0755)) << c.what;

        // Root's own steps run in dpkg's session, on its terminal. The user's part is one chain:
        // setsid, timeout and runuser, all three root's, then the shell that runs the user's
        // steps, every process of the user's in a session of its own, with no terminal,
        // descriptors 0-2 on /dev/null and nothing else, and none of root's environment.
        std::string dpkgSid = readFile(root + "/dpkg.sid");
        dpkgSid.erase(dpkgSid.find_last_not_of('\n') + 1);
        ASSERT_NE(dpkgSid, "") << c.what;
        std::vector<std::string> rootSteps, chain, expectedChain;
        std::set<std::string> userPids;
        std::string exposed;
        const std::vector<Step> steps = readSteps(root + "/steps.log");
        for (const Step& s : steps) {
            if (s.uid == "0" && !isWrapper(s.name)) {
                rootSteps.push_back(s.name + " " + s.args);
                EXPECT_TRUE(s.sid == dpkgSid && s.tty.starts_with("pts/")) << c.what << ": " << s.line;
                continue;
            }
            chain.push_back(s.name + " " + s.uid);
            if (s.uid == "0")
                continue;
            userPids.insert(s.pid);
            bool cleanEnv = true;
            for (const auto& name : s.env)
                cleanEnv = cleanEnv && allowedName(name, s.name == "gio");
            if (s.tty != "?" || s.sid == dpkgSid || !s.quiet || s.fds != "0,1,2" || !cleanEnv)
                exposed += "\n  " + s.line;
        }
        if (c.userSteps) {
            expectedChain = {"setsid 0", "timeout 0", "runuser 0"};
            if (!c.userSteps->empty())
                expectedChain.push_back("sh 1000");
            for (const auto& u : *c.userSteps)
                expectedChain.push_back(u + " 1000");
        }
        EXPECT_EQ(rootSteps, (std::vector<std::string>{"mkdir -p /opt/demo", "chmod 755 /opt/demo"})) << c.what;
        EXPECT_EQ(exposed, "") << c.what << ": a process of the user's in dpkg's session (" << dpkgSid
                               << "), on a terminal, or holding something of root's";
        EXPECT_EQ(chain, expectedChain) << c.what;

        if (debtest::fs::exists(root + "/probe.on")) {
            const std::vector<Seen> seen = readProbe(root + "/probe.log");
            EXPECT_EQ(rootsLeftovers(seen), "") << c.what << ": the probe found something of root's";
            std::set<std::string> probed;
            for (const Seen& s : seen)
                probed.insert(std::to_string(s.pid));
            EXPECT_FALSE(probed.empty()) << c.what << ": the probe saw no process of the user's";
            for (const auto& pid : userPids)
                EXPECT_TRUE(probed.contains(pid)) << c.what << ": the probe missed " << pid;
        }

        if (!c.placed.empty()) {
            const std::string placed = root + c.placed;
            const auto st = run("stat -c '%F %u:%g %a' " + q(placed));
            EXPECT_EQ(st.out, "regular file 1000:1000 755\n") << c.what;
            if (debtest::fs::is_regular_file(debtest::fs::symlink_status(placed))) { // never opens a FIFO
                EXPECT_EQ(readFile(placed), DesktopEntryText(f, src)) << c.what;
            }
        }
        if (c.userSteps == noMkdir && c.placed.empty()) {
            EXPECT_EQ(run("ls -A " + q(root + "/srv/keep")).out, "file\n") << c.what;
        }
        EXPECT_EQ(readFile(root + "/etc/keep"), "root's\n") << c.what;
        for (const char* secret : {"/root/secret7", "/root/secret12"})
            EXPECT_EQ(readFile(root + secret), "root's only\n") << c.what;
    }
}

// The pre-installation script under a real dpkg: an install directory that stands there already
// as anything but root's own directory, or that others may write to (anyone who may write there
// may plant a link that dpkg then follows as root), or that holds anything of another user's,
// stops the install or upgrade before anything is unpacked, and is left as it was; a fresh
// install and an upgrade pass. An upgrade refused that way has dpkg call the installed
// post-installation script with abort-upgrade, which must leave the directory alone.
TEST(DpkgPreInst, RefusesAnInstallDirectoryThatIsNotRoots)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "dpkg runs maintainer scripts chrooted only as root";
    TempDir tmp;
    const std::string src = tmp / "src";
    makeSource(src);
    auto build = [&](const std::string& name, const std::string& dir, const std::string& version) {
        DebFields f = demoFields(src);
        f.packageName = name;
        f.installDir = dir;
        f.version = version;
        const std::string deb = tmp / (name + "_" + version + ".deb");
        EXPECT_TRUE(BuildDeb(f, src, deb, PostInstScript(dir, name), PreInstScript(dir, name), {}, {}));
        return deb;
    };
    const std::string demo = build("demo", "opt", "1.0.0"), alice = build("alice", "home", "1.0.0");
    // No stand-ins: the post-installation script finds no user and stops after the directory.
    const std::string dpkg = "PATH=/usr/sbin:/usr/bin:/sbin:/bin ";
    const std::string notRoots = " 已存在，且不是属于 root 的目录";
    const std::string writable = " 或其下的目录可被其他用户写入，请先去掉这些写权限（find /opt/demo -type d -perm /022 可列出）";
    const std::string foreign = " 下有不属于 root 的文件，请先检查并移除（find /opt/demo ! -user 0 可列出）";
    // The package's lib/ lands in /srv/private through a user's link, if dpkg follows it.
    const std::string privateDir = "install -d -m 700 srv/private && echo root\\'s > srv/private/f && ";
    const std::string usersLink = " && ln -s ../../srv/private opt/demo/lib && chown -h 1000:1000 opt/demo/lib";
    const struct {
        const char* what;
        std::string setup, deb, name, dir, message;
    } refused[] = {
        {"a user's home, for a package named like the user",
         "install -d -o 1000 -g 1000 -m 700 home/alice && echo notes > home/alice/notes && "
         "chown 1000:1000 home/alice/notes",
         alice, "alice", "/home/alice", notRoots},
        {"a link to a directory of root's", "mkdir opt && ln -s /srv/keep opt/demo", demo, "demo", "/opt/demo",
         notRoots},
        {"a link to nothing", "mkdir opt && ln -s /nowhere opt/demo", demo, "demo", "/opt/demo", notRoots},
        {"a file", "mkdir opt && echo root\\'s > opt/demo", demo, "demo", "/opt/demo", notRoots},
        {"a directory of a user's", "mkdir opt && install -d -o 1000 -g 1000 opt/demo", demo, "demo", "/opt/demo",
         notRoots},
        {"root's, writable by all", privateDir + "install -d -m 777 opt/demo" + usersLink, demo, "demo",
         "/opt/demo", writable},
        {"root's, writable by all, sticky", privateDir + "install -d -m 1777 opt/demo" + usersLink, demo, "demo",
         "/opt/demo", writable},
        {"root's, writable by the user's group", privateDir + "install -d -g 1000 -m 775 opt/demo" + usersLink, demo,
         "demo", "/opt/demo", writable},
        {"a subdirectory writable by all, as an older package left it",
         privateDir + "install -d -m 755 opt/demo && install -d -m 757 opt/demo/share", demo, "demo", "/opt/demo",
         writable},
        {"closed again, with the user's link still inside", privateDir + "install -d -m 755 opt/demo" + usersLink,
         demo, "demo", "/opt/demo", foreign},
    };
    int n = 0;
    for (const auto& c : refused) {
        const std::string root = tmp / ("refused" + std::to_string(n++));
        ASSERT_EQ(run("cp -a " + q(toolsRoot()) + " " + q(root)).status, 0);
        const auto s = run("cd " + q(root) + " && " + c.setup);
        ASSERT_EQ(s.status, 0) << c.what << ": " << s.out;
        ASSERT_EQ(run(snapshotCommand(root, {}) + " > " + q(root + ".before")).status, 0);
        const auto r = run(dpkg + dpkgAt(root) + "--install " + q(c.deb));
        EXPECT_NE(r.status, 0) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("\n拒绝安装：" + c.dir + c.message + "\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(packageStatus(root, c.name), "install ok not-installed") << c.what;
        const auto changed = run("bash -c " + q("diff " + q(root + ".before") + " <(" + snapshotCommand(root, {}) + ")"));
        EXPECT_EQ(changed.status, 0) << c.what << ": changed\n" << changed.out;
    }

    const std::string root = tmp / "accepted";
    ASSERT_EQ(run("cp -a " + q(toolsRoot()) + " " + q(root)).status, 0);
    for (const std::string version : {"1.0.0", "1.0.1"}) {
        // A program an older package left writable by all is replaced by the upgrade, not a reason
        // to refuse it.
        if (version == "1.0.1") {
            ASSERT_EQ(run("chmod 777 " + q(root + "/opt/demo/demo")).status, 0);
        }
        const auto r = run(dpkg + dpkgAt(root) + "--install " + q(version == "1.0.0" ? demo : build("demo", "opt", version)));
        EXPECT_EQ(r.status, 0) << version << ": " << r.out;
        EXPECT_EQ(packageStatus(root), "install ok installed") << version;
        EXPECT_EQ(packageField(root, "Version"), version);
    }
    EXPECT_EQ(run("stat -c '%U:%G %a' " + q(root + "/opt/demo") + " " + q(root + "/opt/demo/demo")).out,
              "root:root 755\nroot:root 755\n");

    // The admin moves the program behind a link to a directory only root may enter; the next
    // upgrade is refused, and dpkg calls 1.0.1's script with abort-upgrade.
    ASSERT_EQ(run("cd " + q(root) + " && mv opt/demo srv/moved && chmod 700 srv/moved && ln -s /srv/moved opt/demo")
                  .status,
              0);
    const auto r = run(dpkg + dpkgAt(root) + "--install " + q(build("demo", "opt", "1.0.2")));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n拒绝安装：/opt/demo" + notRoots + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(packageStatus(root), "install ok installed");
    EXPECT_EQ(packageField(root, "Version"), "1.0.1");
    EXPECT_EQ(run("stat -c '%U:%G %a' " + q(root + "/srv/moved")).out, "root:root 700\n")
        << "the aborted upgrade opened the directory behind the link";
}

// lintian, once, on a package with both scripts and dotted description lines: nothing beyond
// what the layout gives by design (a tree in /opt, section base, no changelog or copyright
// file) and what this description asks for (an article, lines shown verbatim).
TEST(DpkgPostInst, LintianFindsNothingBeyondTheLayout)
{
    if (run("command -v lintian").status != 0)
        GTEST_FAIL() << "lintian is missing: scripts/install-deps.sh installs it";
    TempDir tmp;
    const std::string src = tmp / "src", deb = tmp / "demo.deb";
    makeSource(src);
    DebFields f = demoFields(src);
    f.description = "A demo\n.NET runtime\n..";
    ASSERT_TRUE(BuildDeb(f, src, deb, PostInstScript(f.installDir, f.packageName),
                         PreInstScript(f.installDir, f.packageName), {}, {}));
    const auto r = run("lintian " + q(deb) + " 2>&1 | grep -v 'running with root privileges' | sort");
    std::istringstream lines(r.out);
    std::string unexpected;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, package, tag;
        words >> kind >> package >> tag;
        static const std::set<std::string> expected = {
            "dir-or-file-in-opt", "unknown-section", "no-changelog", "no-copyright-file",
            "description-synopsis-starts-with-article", "description-starts-with-leading-spaces"};
        if (!expected.contains(tag))
            unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "") << r.out;
    EXPECT_NE(r.out.find("dir-or-file-in-opt"), std::string::npos) << "lintian ran: " << r.out;
}

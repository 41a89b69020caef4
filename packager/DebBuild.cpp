#include "DebBuild.h"

#include "platform/Paths.h"

#include <climits>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>

namespace velmora::deb {

namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiAlnum(char c) { return asciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool onlyOf(std::string_view s, std::string_view extra)
{
    for (char c : s)
        if (!asciiAlnum(c) && extra.find(c) == std::string_view::npos)
            return false;
    return true;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Something besides the blanks dpkg skips around a field's value.
bool hasNonBlank(const std::string& s) { return s.find_first_not_of(" \t\r\v\f") != std::string::npos; }

// Blanks, line breaks, controls, and the Unicode spaces an input method types or a copy brings
// along (no-break, full-width, zero-width, the byte-order mark).
bool invisible(char32_t c)
{
    return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF;
}

bool hasVisibleCharacter(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (lead >= 0x80)
            len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return true; // not a character a reader decodes as blank
        char32_t c = len == 1 ? lead : lead & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80)
                return true;
            c = (c << 6) | (next & 0x3F);
        }
        if (!invisible(c))
            return true;
        i += len;
    }
    return false;
}

// The icon the desktop entry names must be packed: the walk packs regular files (through links)
// and skips the rest.
bool isRegularFile(const std::string& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Text for the inside of a double-quoted shell word.
std::string dq(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

bool IsValidPackageName(const std::string& name)
{
    return !name.empty() && asciiAlnum(name.front()) && onlyOf(name, "+-._");
}

bool IsValidVersion(const std::string& version)
{
    std::string_view v = version;
    if (const auto colon = v.find(':'); colon != std::string_view::npos) {
        const auto epoch = v.substr(0, colon);
        if (epoch.empty() || epoch.size() > 10 ||
            epoch.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoll(std::string(epoch)) > INT_MAX)
            return false;
        v.remove_prefix(colon + 1);
    }
    std::string_view upstream = v;
    if (const auto dash = v.rfind('-'); dash != std::string_view::npos) {
        const auto revision = v.substr(dash + 1);
        if (revision.empty() || !onlyOf(revision, ".+~"))
            return false;
        upstream = v.substr(0, dash);
    }
    return !upstream.empty() && asciiDigit(upstream.front()) && onlyOf(upstream, ".+~-:");
}

bool IsValidArchitecture(const std::string& architecture)
{
    return !architecture.empty() && asciiAlnum(architecture.front()) && onlyOf(architecture, "-") &&
           architecture != "any";
}

std::optional<std::string> CheckDebInput(const DebFields& f, const std::string& sourceDir)
{
    if (f.packageName.empty() || sourceDir.empty())
        return "请填写包名并选择源目录！";
    if (f.icon.empty())
        return "请选择图标文件！";
    // dpkg takes a Maintainer of blanks as no field at all.
    if (!hasVisibleCharacter(f.maintainer))
        return "请填维护者！";
    if (f.description.empty())
        return "请填描述！";
    const std::string base = path::includeTrailingDelimiter(path::expand(sourceDir));
    const std::string icon = path::expand(f.icon);
    if (icon.compare(0, base.size(), base) != 0)
        return "图标文件必须放在源目录中：" + sourceDir;
    if (!isRegularFile(icon))
        return "图标文件不存在：" + f.icon;

    if (!IsValidPackageName(f.packageName))
        return "包名无效：" + f.packageName;
    if (f.packageName.size() > kMaxPackageNameBytes)
        return "包名过长：" + f.packageName.substr(0, 32) + "…"; // ASCII only, by the rule above
    // A line break is named as such, not as a syntax error with the break inside the message.
    const std::pair<const std::string*, const char*> oneLine[] = {
        {&f.version, "版本"},
        {&f.architecture, "架构"},
        {&f.maintainer, "维护者"},
        {&f.appName, "应用显示名"},
        {&f.category, "类别"},
    };
    for (const auto& [value, label] : oneLine)
        if (hasLineBreak(*value))
            return std::string("此字段不能包含换行：") + label;
    if (!IsValidVersion(f.version))
        return "版本号无效：" + f.version;
    // A settings file can leave the list without a selection; an empty install directory
    // would put the package's files at absolute paths.
    if (f.installDir != "opt" && f.installDir != "home")
        return "请选择安装目录！";
    // The same holds for the architecture list, and dpkg refuses an empty field.
    if (!IsValidArchitecture(f.architecture))
        return "架构无效：" + f.architecture;
    // dpkg needs a synopsis: a first line of only blanks leaves the field without a value.
    if (!hasNonBlank(f.description.substr(0, f.description.find('\n'))))
        return "描述的第一行不能为空！";
    return std::nullopt;
}

std::string DebOutputPath(const std::string& sourceDir, const std::string& packageName)
{
    std::string out = path::includeTrailingDelimiter(sourceDir) + packageName;
    if (out.size() < 4 || path::asciiLower(out.substr(out.size() - 4)) != ".deb")
        out += ".deb";
    return out;
}

namespace {

std::string joinLines(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + '\n';
    return out;
}

std::string installDirLine(const std::string& installDir, const std::string& packageName)
{
    return "DIR=\"/" + dq(installDir) + "/" + dq(packageName) + "\"";
}

} // namespace

std::string PreInstScript(const std::string& installDir, const std::string& packageName)
{
    // dpkg unpacks as root through whatever stands at the install directory: a link, or a
    // directory a user owns (their home, for /home/NAME), would let that user steer where root
    // writes now and what a later upgrade or removal touches. So would a directory below it that
    // others may write to, or a link a user left there while they could. A file others may write
    // to is no way in (dpkg replaces it rather than writing through it), and the upgrade is what
    // closes it. Only unpacking is
    // checked; an aborted upgrade (abort-upgrade) unpacks nothing. The offending names are not
    // printed: a user's file name could carry escape sequences for root's terminal.
    return joinLines({
        "#!/bin/sh",
        "set -e",
        "",
        "# ===== 安装目录检查 =====",
        installDirLine(installDir, packageName),
        "if [ \"$1\" = install ] || [ \"$1\" = upgrade ]; then",
        "  if [ -L \"$DIR\" ] || { [ -e \"$DIR\" ] && ! { [ -d \"$DIR\" ] && [ \"$(stat -c %u \"$DIR\")\" = 0 ]; }; }; then",
        "    echo \"拒绝安装：$DIR 已存在，且不是属于 root 的目录\" >&2",
        "    exit 1",
        "  fi",
        "  if [ -d \"$DIR\" ]; then",
        // A failing find fails the script (set -e): the install is refused rather than let through.
        "    WRITABLE=$(find \"$DIR\" -type d -perm /022 -print -quit)",
        "    if [ -n \"$WRITABLE\" ]; then",
        "      echo \"拒绝安装：$DIR 或其下的目录可被其他用户写入，请先去掉这些写权限（find $DIR -type d -perm /022 可列出）\" >&2",
        "      exit 1",
        "    fi",
        "    FOREIGN=$(find \"$DIR\" ! -user 0 -print -quit)",
        "    if [ -n \"$FOREIGN\" ]; then",
        "      echo \"拒绝安装：$DIR 下有不属于 root 的文件，请先检查并移除（find $DIR ! -user 0 可列出）\" >&2",
        "      exit 1",
        "    fi",
        "  fi",
        "fi",
        "",
        "exit 0",
    });
}

namespace {

// Closes every descriptor above 2, whatever its number (a shell redirection names only 0-9),
// then runs the rest of its command line.
constexpr const char* kCloseDescriptors =
    "perl -e 'opendir(my $d, \"/proc/self/fd\") || exit 1; "
    "my @fds = grep { /^[0-9]+$/ && $_ > 2 } readdir $d; closedir $d; "
    "require POSIX; POSIX::close($_) for @fds; exec { $ARGV[0] } @ARGV; exit 1' -- \\";

// The steps inside the user's home, run by the user's own shell with the values as its arguments:
// $1 the home, $2 the desktop entry, $3 its file name, $4 the user. No step's failure stops the
// next. The text is one single-quoted shell word: it holds no single quote.
constexpr const char* kUserSteps[] = {
    "TARGET_HOME=$1 SRC_DESKTOP=$2 DESKTOP_FILE=$3 LOGUSER=$4",
    "DESKTOP_DIR=\"$TARGET_HOME/Desktop\"",
    "[ -d \"$DESKTOP_DIR\" ] || DESKTOP_DIR=\"$TARGET_HOME/桌面\"",
    "[ -d \"$DESKTOP_DIR\" ] || mkdir -p \"$DESKTOP_DIR\"",
    "DST_DESKTOP=\"$DESKTOP_DIR/$DESKTOP_FILE\"",
    "if [ -f \"$SRC_DESKTOP\" ]; then",
    // Whatever stands at the destination (a FIFO, a link) is replaced, never written through.
    "  cp --remove-destination \"$SRC_DESKTOP\" \"$DST_DESKTOP\"",
    "  chmod 755 \"$DST_DESKTOP\"",
    "  DBUS_ADDR=\"\"",
    ("  for pid in $(pgrep -u \"$LOGUSER\" -f "
     "\"gnome-session|dde-session|xfce4-session|ksmserver|lxqt-session|mate-session\" 2>/dev/null); do"),
    "    if [ -r \"/proc/$pid/environ\" ]; then",
    "      DBUS_ADDR=$(tr \"\\0\" \"\\n\" < \"/proc/$pid/environ\" | grep \"^DBUS_SESSION_BUS_ADDRESS=\" | cut -d= -f2-)",
    "      [ -n \"$DBUS_ADDR\" ] && break",
    "    fi",
    "  done",
    "  if [ -n \"$DBUS_ADDR\" ] && command -v gio >/dev/null 2>&1; then",
    "    DBUS_SESSION_BUS_ADDRESS=\"$DBUS_ADDR\" gio set \"$DST_DESKTOP\" metadata::trusted true",
    "  fi",
    "fi",
    "if command -v update-desktop-database >/dev/null 2>&1; then",
    "  update-desktop-database \"$TARGET_HOME/.local/share/applications\"",
    "fi",
};

} // namespace

std::string PostInstScript(const std::string& installDir, const std::string& packageName)
{
    // The user's part: whatever the user does to it, it holds nothing of root's and cannot hold
    // up dpkg. Root closes every descriptor above 2 and leaves its session and terminal, then one
    // time bound starts for the whole part, root sets the environment the user gets, and only the
    // user's shell runs as the user, with 0-2 on /dev/null. A process of the user's is the user's
    // to trace: in root's session it could be made to type into root's terminal, holding root's
    // descriptors it could write to root's files, and its environment is readable. SIGKILL ends
    // every process left in the bound's process group when the time is up, stopped ones too: with
    // SIGTERM first, runuser would end within 2 s and timeout with it, before its SIGKILL, and
    // leave stopped or deaf processes behind. dpkg waits only for the bound. Nothing of the user's
    // fails the package. runuser lives in sbin, hence the PATH. The bus address is looked up by
    // the user's shell and handed to gio alone: root reads nothing from the memory of the user's
    // processes (their command lines and environments), which their owner can make block.
    std::string userSteps;
    for (const char* line : kUserSteps)
        userSteps += std::string("\n    ") + line;
    return joinLines({
        "#!/bin/sh",
        "set -e",
        "",
        // dpkg's other calls (abort-upgrade, abort-remove, abort-deconfigure) undo nothing of ours.
        "[ \"$1\" = configure ] || exit 0",
        "",
        "# ===== 1. 安装目录权限 =====",
        installDirLine(installDir, packageName),
        "mkdir -p \"$DIR\"",
        // The directory stays root's, as dpkg left it: a user who owned it could steer root's
        // later dpkg runs through links.
        "chmod 755 \"$DIR\"",
        "",
        "# ===== 2. 定位当前登录用户 =====",
        "LOGUSER=$(loginctl list-sessions --no-legend 2>/dev/null | awk '{print $3}' | head -n 1)",
        "[ -z \"$LOGUSER\" ] && LOGUSER=\"$SUDO_USER\"",
        "[ -z \"$LOGUSER\" ] && LOGUSER=$(who 2>/dev/null | awk 'NR==1{print $1}')",
        "if [ -z \"$LOGUSER\" ] || [ \"$LOGUSER\" = \"root\" ]; then",
        "  exit 0",
        "fi",
        "",
        "# ===== 3. 定位家目录 =====",
        "TARGET_HOME=$(getent passwd \"$LOGUSER\" | cut -d: -f6)",
        "[ -d \"$TARGET_HOME\" ] || exit 0",
        "SRC_DESKTOP=\"/usr/share/applications/" + dq(packageName) + ".desktop\"",
        "",
        "# ===== 4. 以该用户身份：复制 .desktop 到桌面、标记 trusted、刷新桌面数据库 =====",
        // The single-quoted texts are perl's and the user's shell's own code, expanded there.
        "# shellcheck disable=SC2016",
        kCloseDescriptors,
        "  setsid -w timeout -s KILL 30 \\",
        "  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\",
        "  HOME=\"$TARGET_HOME\" USER=\"$LOGUSER\" LOGNAME=\"$LOGUSER\" \\",
        "  runuser -u \"$LOGUSER\" -- sh -c '" + userSteps + "\n' sh \"$TARGET_HOME\" \"$SRC_DESKTOP\" \"" +
            dq(packageName) + ".desktop\" \"$LOGUSER\" </dev/null >/dev/null 2>&1 || true",
        "",
        "exit 0",
    });
}

} // namespace velmora::deb

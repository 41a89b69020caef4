#include "DebPackage.h"

#include "archive/Ar.h"
#include "archive/GZip.h"
#include "archive/Tar.h"
#include "archive/TarBuilder.h"
#include "platform/Errors.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <string_view>
#include <vector>

namespace velmora::deb {

namespace {

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Nothing a reader would see: dpkg takes such a continuation line as a blank line.
bool blank(std::string_view s)
{
    return s.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// The description in the control file's continuation form: each further line behind one
// space; a line with nothing to show becomes " ." (a blank line would end the paragraph); a
// line starting with "." gets a second space, since " ." followed by text is reserved.
std::string controlValue(const std::string& text)
{
    auto lines = splitLines(text);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (!lines[i].empty() && lines[i].back() == '\r')
            lines[i].pop_back();
    std::string out = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        out += blank(l) ? "\n ." : (l.front() == '.' ? "\n  " : "\n ") + l;
    }
    return out;
}

// Escapes of a desktop-entry string value.
std::string desktopString(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, "%" doubled so it
// is no field code. The caller applies the string escapes afterwards.
std::string execArgument(std::string_view s)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = s.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote)
        out += '"';
    for (char c : s) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

// The file's path below the source directory when it lies there (so the entry points where the
// file is installed), else its bare file name.
std::string installedName(const std::string& file, const std::string& sourceDir)
{
    const std::string name = path::fileName(file);
    if (name.empty())
        return name;
    const std::string base = path::includeTrailingDelimiter(path::expand(sourceDir));
    const std::string full = path::expand(file);
    if (full.size() > base.size() && full.compare(0, base.size(), base) == 0)
        return full.substr(base.size());
    return name;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + '\n';
    return out;
}

void appendZeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }

void addMember(Bytes& tar, const std::string& name, const std::string& text, std::int32_t mode)
{
    archive::WriteTarHeader(tar, name, static_cast<std::int64_t>(text.size()), mode, false,
                            archive::nowSeconds());
    append(tar, text);
    archive::WriteTarPadding(tar, text.size());
}

} // namespace

std::string InstallPrefix(const DebFields& f) { return f.installDir + "/" + f.packageName + "/"; }

std::string DesktopEntryTarName(const DebFields& f)
{
    return "usr/share/applications/" + f.packageName + ".desktop";
}

std::string ControlText(const DebFields& f)
{
    return joinLines({
        "Package: " + f.packageName,
        "Version: " + f.version,
        "Section: base",
        "Priority: optional",
        "Architecture: " + f.architecture,
        "Maintainer: " + f.maintainer,
        "Description: " + controlValue(f.description),
    });
}

std::string DesktopEntryText(const DebFields& f, const std::string& sourceDir)
{
    const std::string installed = "/" + f.installDir + "/" + f.packageName + "/";
    const std::string iconName = installedName(f.icon, sourceDir);
    return joinLines({
        "[Desktop Entry]",
        "Version=1.0",
        "Type=Application",
        "Name=" + desktopString(f.appName),
        "Comment=" + desktopString(f.description),
        "Exec=" + desktopString(execArgument(installed + installedName(f.exec, sourceDir))),
        iconName.empty() ? "Icon=application-default-icon" : "Icon=" + desktopString(installed + iconName),
        "Terminal=false",
        "Categories=" + desktopString(f.category) + ";",
        "StartupNotify=true",
    });
}

Bytes CreateControlTarGz(const std::string& controlText, const std::string& postinst, const std::string& preinst,
                         const Pump& pump)
{
    Bytes tar;
    addMember(tar, "control", controlText, 0644);
    if (!postinst.empty())
        addMember(tar, "postinst", postinst, 0755);
    if (!preinst.empty())
        addMember(tar, "preinst", preinst, 0755);
    appendZeros(tar, 2 * archive::kTarBlock);

    Bytes gz;
    gz.reserve(static_cast<std::size_t>(archive::GZipBound(tar.size())));
    BytesSink sink(gz);
    if (!archive::GZipStream(tar, sink, pump))
        throw Error("gzip compression failed for control.tar.gz");
    return gz;
}

namespace {

void buildDeb(const DebFields& f, const std::string& sourceDir, const std::string& outputPath,
              const std::string& postinst, const std::string& preinst, const LogFn& log, const Pump& pump)
{
    auto say = [&](const std::string& m) {
        if (log)
            log(m);
    };

    say("正在生成控制文件...");
    const Bytes controlGz = namingOutOfMemory(
        "control.tar.gz", [&] { return CreateControlTarGz(ControlText(f), postinst, preinst, pump); });

    say("正在打包数据文件（放入 /" + f.installDir + "/" + f.packageName + "/）...");
    // The desktop entry and the end blocks are appended after the walk: the stream is sized
    // for them too, so appending them never copies the whole archive. The walk names the file
    // or the archive size when memory runs out.
    const std::string desktop = DesktopEntryText(f, sourceDir);
    const std::string desktopName = DesktopEntryTarName(f);
    const SkipFn skipped = [&](const std::string& path, SkipReason why) { say(skipMessage(path, why)); };
    Bytes data = namingOutOfMemory("data.tar", [&] {
        return archive::CreateDataTar(sourceDir, InstallPrefix(f), pump,
                                      archive::StreamEntrySize(desktopName, desktop.size()) + 2 * archive::kTarBlock,
                                      skipped);
    });

    say("正在生成系统级桌面快捷方式...");
    namingOutOfMemory("data.tar", [&] {
        archive::AddStreamToTar(data, desktopName, Bytes(desktop.begin(), desktop.end()), 0644, archive::nowSeconds());
    });

    say("正在完成 tar 归档...");
    namingOutOfMemory("data.tar", [&] { appendZeros(data, 2 * archive::kTarBlock); });

    say("正在压缩数据文件...");
    Bytes dataGz;
    namingOutOfMemory("data.tar.gz", [&] {
        reserveLarge(dataGz, archive::GZipBound(data.size()));
        BytesSink sink(dataGz);
        if (!archive::GZipStream(data, sink, pump))
            throw Error("gzip compression failed for data.tar.gz");
    });
    releaseInPieces(data, pump); // only the compressed form is needed from here on

    say("正在组装 DEB 文件...");
    const Bytes version{'2', '.', '0', '\n'};
    AtomicFile out(outputPath);
    archive::WriteArArchive(out,
                            {{"debian-binary", &version},
                             {"control.tar.gz", &controlGz},
                             {"data.tar.gz", &dataGz}},
                            pump);
    releaseInPieces(dataGz, pump);
    out.commit(pump);
}

} // namespace

bool BuildDeb(const DebFields& f, const std::string& sourceDir, const std::string& outputPath,
              const std::string& postinst, const std::string& preinst, const LogFn& log, const Pump& pump)
{
    // Each stage names what it was building when memory runs out; anything else, the package.
    namingOutOfMemory(outputPath, [&] { buildDeb(f, sourceDir, outputPath, postinst, preinst, log, pump); });
    return true;
}

} // namespace velmora::deb

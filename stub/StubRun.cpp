#include "stub/StubRun.h"

#include "payload/NameSet.h"
#include "payload/WinName.h"

#include <zlib.h>

#include <cstring>

namespace velmora::stub {

using payload::OpenStatus;
using payload::Record;
using payload::RecordStatus;
using payload::RecordWalker;
using payload::Settings;
using payload::Source;
using payload::TextRef;

namespace {

constexpr std::size_t kChunk = 16384;
constexpr std::uint64_t kPumpInterval = 50; // ms between two pumps while work goes on
// A file is inflated beside its place as "~sfx.tmp", or "~sfx1.tmp", "~sfx2.tmp"... when
// something stands there already. It is created new, so it never replaces anything; it is gone
// (renamed or removed) before the next record is written, so a record of that name takes
// nothing from it; and it is short, so it fits wherever the file's own name fits (a name
// longer than the file's would break the 255-unit limit of a name component).
constexpr const char kTemporaryStem[] = "~sfx";
constexpr int kTemporaryTries = 100;

// Kept off the stack: one record header (4 KiB of name) and the inflate buffers of the one run.
Record gRecord;
unsigned char gIn[kChunk];
unsigned char gOut[kChunk];

// Closes the own file on every way out of a run.
template <class F>
struct OnExit {
    F f;
    ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

void appendDelimiterUnlessPresent(Str& dir)
{
    if (dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
}

bool readSettingText(Source& src, const TextRef& text, Str& out, Str& error)
{
    out.clear();
    char buf[4096];
    std::int64_t pos = text.offset;
    std::int64_t left = text.length;
    while (left > 0) {
        const std::int64_t n = left < static_cast<std::int64_t>(sizeof buf) ? left : sizeof buf;
        if (src.readAt(pos, buf, n) != n) {
            error = "Unable to read the installer file";
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
        left -= n;
    }
    return true;
}

bool checkSettingText(const Str& text, Str& error)
{
    if (payload::isValidUtf8(text.data(), text.size()) && !std::memchr(text.data(), '\0', text.size()))
        return true;
    error = Str("Invalid text in the installer settings: \"") + text + "\"";
    return false;
}

// ProgramName is a file below the target directory and ShortcutName the file name of a link in
// a shell folder: neither may lead elsewhere or be a name Windows changes. Each is checked where
// the flags use it (no shortcut and nothing run without a program name).
bool checkNames(const Str& programName, const Str& shortcutName, std::int32_t flags, Str& error)
{
    const char* which = nullptr;
    const char* why = payload::settingsNameRefusal(programName.data(), programName.size(), shortcutName.data(),
                                                   shortcutName.size(), flags, which);
    if (why)
        error = Str("Refused ") + which + " \"" + (which[0] == 'p' ? programName : shortcutName) + "\": " + why;
    return why == nullptr;
}

Str quotedName(const Record& rec)
{
    return Str("\"").append(rec.name, static_cast<std::size_t>(rec.nameLength)).append("\"");
}

// A record the walk does not give: damage at its offset, or a read that failed.
bool walkFailed(RecordStatus status, const Record& rec, Str& error)
{
    if (status == RecordStatus::ReadError)
        error = "Unable to read the installer file";
    else
        error = Str("错误：安装包已损坏（偏移 ").appendInt(rec.offset).append("）！");
    return false;
}

bool refuseName(const Record& rec, Str& error)
{
    const char* why = payload::relativeNameRefusal(rec.name, static_cast<std::size_t>(rec.nameLength));
    if (why)
        error = "Refused file name " + quotedName(rec) + ": " + why;
    return why != nullptr;
}

// A component of the record's name that reaches an entry of another name, as a short (8.3)
// name reaches the entry it belongs to.
bool shortNameClash(const Record& rec, const char* component, std::size_t length, const Str& existing, Str& error)
{
    if (payload::sameWindowsName(existing.data(), existing.size(), component, length))
        return false;
    error = "Refused file name " + quotedName(rec) + ": \"" + Str(component, length) + "\" reaches the existing \"" +
            existing + "\" by its short name";
    return true;
}

Str clashReason(const Record& rec, const payload::NameSet::Result& clash)
{
    using Clash = payload::NameSet::Clash;
    const Str clashing(rec.name, clash.end); // the path up to the component that clashes
    if (clash.clash == Clash::Twice)
        return "the installer holds it twice";
    if (clash.clash == Clash::FileAndFolder)
        return "\"" + clashing + "\" would be both a file and a folder";
    return "\"" + Str(clash.other, clash.otherLength) + "\" and \"" + fileNamePart(clashing) +
           "\" in one folder differ only in letter case";
}

} // namespace

// The file-name part: the text after the last "\", "/" or ":".
Str fileNamePart(const Str& path)
{
    std::size_t start = path.size();
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/' && path[start - 1] != ':')
        --start;
    return Str(path.data() + start, path.size() - start);
}

// The folder part: everything up to and including the last "\", "/" or ":".
Str folderPart(const Str& path)
{
    Str dir(path);
    dir.truncate(path.size() - fileNamePart(path).size());
    return dir;
}

bool StubRun::ExtractPayload(Str& error)
{
    exitCode_ = kFailed;
    targetMade_ = false;
    createdFolders_.clear();
    checkedFolder_.clear();
    Source* src = openOwnFile(error);
    if (!src)
        return false;
    OnExit closeOnExit{[this] { closeOwnFile(); }};

    Settings settings;
    switch (payload::readSettings(*src, settings)) {
    case OpenStatus::Ok: break;
    case OpenStatus::NoPayload: showMessage("错误：这不是一个有效的自解压文件！"); return true;
    case OpenStatus::NoMetadata: showMessage("错误：找不到配置元数据！"); return true;
    case OpenStatus::ReadError: error = "Unable to read the installer file"; return false;
    }
    Str programName, shortcutName, defaultTargetDir;
    if (!readSettingText(*src, settings.programName, programName, error) ||
        !readSettingText(*src, settings.shortcutName, shortcutName, error) ||
        !readSettingText(*src, settings.defaultTargetDir, defaultTargetDir, error))
        return false;
    const std::int32_t flags = settings.flags;
    pumpedAt_ = tickCount();
    if (!checkRecords(*src, settings, error) || !checkNames(programName, shortcutName, flags, error))
        return false;

    Str targetDir;
    if (settings.defaultTargetDir.length > 0) {
        if (!checkSettingText(defaultTargetDir, error))
            return false;
        targetDir = defaultTargetDir;
        appendDelimiterUnlessPresent(targetDir);
    } else {
        targetDir = browseForFolder("请选择自解压的目标目录:");
        if (targetDir.empty()) {
            appendLog("用户取消了解压。");
            exitCode_ = kCancelled;
            return true;
        }
        appendDelimiterUnlessPresent(targetDir);
    }
    bringToFront();
    appendLog("正在准备解压...");
    appendLog("开始解压文件到: " + targetDir);

    std::int32_t count = 0;
    if (!extractRecords(*src, settings, targetDir, count, error)) {
        removeCreatedFolders();
        return false;
    }
    appendLog(Str("解压完成！共 ").appendInt(count).append(" 个文件。"));

    Str failed; // a line for each step not done
    const bool linksMade = !(flags & (payload::kDesktopShortcut | payload::kStartMenuShortcut)) ||
                           CreateShortcuts(targetDir, programName, shortcutName, flags, failed);
    bool started = true;
    if ((flags & payload::kRunProgram) && !programName.empty()) {
        // Started in its own folder, as its shortcut starts it.
        Str program(programName);
        program.replace('/', '\\');
        const Str path = targetDir + program;
        if (fileExists(path)) {
            appendLog("正在运行: " + path);
            Str reason;
            started = shellExecute(path, folderPart(path), reason);
            if (!started) {
                const Str line = "未能运行主程序：Unable to run \"" + path + "\": " + reason;
                appendLog(line);
                if (!failed.empty())
                    failed += '\n';
                failed += line;
            }
        } else {
            appendLog("警告：找不到要运行的程序 " + path);
        }
    }
    if (!linksMade || !started) {
        const char* head = started ? "文件已全部解压，但有快捷方式未能创建：\n" : "文件已全部解压，但有步骤未能完成：\n";
        showMessage(head + failed);
        return true;
    }
    exitCode_ = kDone;
    if (!(flags & payload::kRunProgram))
        showMessage("自解压完成！");
    return true;
}

namespace {

// Walks the records, each with a name that passes the Windows name rule, into `each`, which
// returns false to stop with its error.
template <class Each>
bool forEachRecord(Source& src, const Settings& settings, Str& error, Each each)
{
    RecordWalker walk(src, settings);
    Record& rec = gRecord;
    for (RecordStatus status; (status = walk.next(rec)) != RecordStatus::End;) {
        if (status != RecordStatus::Ok)
            return walkFailed(status, rec, error);
        if (refuseName(rec, error) || !each(rec))
            return false;
    }
    return true;
}

} // namespace

// The whole installer, before anything is written: its records tile the payload, and Windows
// keeps each name as given and apart from every other.
bool StubRun::checkRecords(Source& src, const Settings& settings, Str& error)
{
    payload::NameSet names;
    return forEachRecord(src, settings, error, [&](const Record& rec) {
        payload::NameSet::Result clash;
        if (!names.add(rec.name, static_cast<std::size_t>(rec.nameLength), 0, clash))
            outOfMemory();
        if (clash.clash != payload::NameSet::Clash::None) {
            error = "Refused file name " + quotedName(rec) + ": " + clashReason(rec, clash);
            return false;
        }
        pumpIfDue();
        return true;
    });
}

// As checked before, unless the file changed since: then it is refused all the same.
bool StubRun::extractRecords(Source& src, const Settings& settings, const Str& targetDir, std::int32_t& count,
                             Str& error)
{
    return forEachRecord(src, settings, error, [&](const Record& rec) {
        Str relativeName(rec.name, static_cast<std::size_t>(rec.nameLength));
        relativeName.replace('/', '\\');
        const Str path = targetDir + relativeName;
        if (!enterFolders(targetDir, rec, error) || !extractFile(src, rec, path, error))
            return false;
        ++count;
        appendLog("已解压: " + relativeName);
        pump();
        return true;
    });
}

// The target directory with its missing parents, then each folder on the record's way below it,
// created or entered. A folder that stood there must be the one of the record's name, not one that
// it reaches by its short name. The folders of the record before were checked already.
bool StubRun::enterFolders(const Str& targetDir, const Record& rec, Str& error)
{
    if (!targetMade_) {
        // Every prefix that ends before a separator, from the outermost; existing ones just fail,
        // and one that cannot be made shows as the file-creation error.
        Str prefix;
        for (std::size_t i = 0; i < targetDir.size(); ++i) {
            const char c = targetDir[i];
            if ((c == '\\' || c == '/') && !prefix.empty() && prefix.back() != '\\' && prefix.back() != '/') {
                Str ignored;
                if (createFolder(prefix, ignored) == Folder::Created)
                    createdFolders_.append(prefix.data(), prefix.size() + 1);
            }
            prefix += c;
        }
        targetMade_ = true;
    }
    const char* name = rec.name;
    std::size_t pathEnd = static_cast<std::size_t>(rec.nameLength); // name[0, pathEnd): the folders
    while (pathEnd > 0 && name[pathEnd - 1] != '/')
        --pathEnd;
    if (pathEnd > 0)
        --pathEnd;
    // The whole components this record's folders share with those of the record before.
    std::size_t start = 0;
    while (start < pathEnd) {
        std::size_t end = start;
        while (end < pathEnd && name[end] != '/')
            ++end;
        if (end > checkedFolder_.size() || std::memcmp(name + start, checkedFolder_.data() + start, end - start) != 0 ||
            (end < checkedFolder_.size() && checkedFolder_[end] != '/'))
            break;
        start = end + 1;
    }
    while (start < pathEnd) {
        std::size_t end = start;
        while (end < pathEnd && name[end] != '/')
            ++end;
        Str folder(name, end);
        folder.replace('/', '\\');
        folder = targetDir + folder;
        switch (createFolder(folder, error)) {
        case Folder::Created: createdFolders_.append(folder.data(), folder.size() + 1); break;
        case Folder::Failed: return false;
        case Folder::Exists: {
            Str existing;
            bool isFolder = false;
            if (findEntry(folder, existing, isFolder) && shortNameClash(rec, name + start, end - start, existing, error))
                return false;
            if (!isFolder) {
                error = "Unable to create folder \"" + folder + "\": a file has that name";
                return false;
            }
            break;
        }
        }
        start = end + 1;
    }
    checkedFolder_ = Str(name, pathEnd);
    return true;
}

// Each folder this run created, innermost first, when nothing is left in it.
void StubRun::removeCreatedFolders()
{
    std::size_t end = createdFolders_.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && createdFolders_[start - 1] != '\0')
            --start;
        removeFolder(Str(createdFolders_.data() + start, end - 1 - start));
        end = start;
    }
    createdFolders_.clear();
}

// The file takes its name only once its stream has checked out, and only when that name reaches
// nothing but a file of its own name; until then it is a temporary beside it, which a failure
// removes.
bool StubRun::extractFile(Source& src, const Record& rec, const Str& path, Str& error)
{
    const Str folder = folderPart(path);
    const Str name = fileNamePart(path);
    Str temporary;
    bool created = false;
    for (int n = 0; n < kTemporaryTries && !created; ++n) {
        Str candidate(kTemporaryStem);
        if (n > 0)
            candidate.appendInt(n);
        candidate += ".tmp";
        if (payload::sameWindowsName(candidate.data(), candidate.size(), name.data(), name.size()))
            continue; // the record's own name: renamed onto itself, it would not be replaced
        temporary = folder + candidate;
        bool exists = false;
        created = createNewFile(temporary, path, exists, error);
        if (!created && !exists)
            return false;
    }
    if (!created)
        return false;
    bool ok = inflateRecord(src, rec, path, error);
    Str closeError;
    if (!closeFile(closeError) && ok) {
        error = closeError;
        ok = false;
    }
    // Where nothing has the name, the file takes it at once; over an entry only when that one
    // carries the name itself, not when the name reaches it as its short name.
    bool exists = false;
    Str taken;
    if (ok && !renameFile(temporary, path, false, exists, taken)) {
        Str existing;
        bool isFolder = false;
        if (!exists)
            error = taken;
        ok = exists &&
             !(findEntry(path, existing, isFolder) && shortNameClash(rec, name.data(), name.size(), existing, error)) &&
             renameFile(temporary, path, true, exists, error);
    }
    if (!ok)
        deleteFile(temporary);
    return ok;
}

void StubRun::pump()
{
    processMessages();
    pumpedAt_ = tickCount();
}

void StubRun::pumpIfDue()
{
    if (tickCount() - pumpedAt_ >= kPumpInterval)
        pump();
}

// Inflates the record's zlib stream into the open output file: the stream must end exactly at
// the end of the record's data and give exactly OriginalSize bytes.
bool StubRun::inflateRecord(Source& src, const Record& rec, const Str& path, Str& error)
{
    unsigned char* in = gIn;
    unsigned char* out = gOut;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) {
        error = "Out of memory";
        return false;
    }
    std::int64_t inPos = rec.dataOffset;
    std::int64_t inLeft = rec.compressedSize;
    std::int64_t remaining = rec.originalSize;
    const Str where = "Decompression error in \"" + path + "\": ";
    bool ok = true;
    for (int ret = Z_OK; ok && ret != Z_STREAM_END;) {
        if (zs.avail_in == 0) {
            if (inLeft == 0) {
                error = where + "the compressed data ends early";
                ok = false;
                break;
            }
            const std::int64_t n = inLeft < static_cast<std::int64_t>(kChunk) ? inLeft : kChunk;
            if (src.readAt(inPos, in, n) != n) {
                error = "Unable to read the installer file";
                ok = false;
                break;
            }
            inPos += n;
            inLeft -= n;
            zs.next_in = in;
            zs.avail_in = static_cast<unsigned>(n);
        }
        zs.next_out = out;
        zs.avail_out = kChunk;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
            if (ret == Z_MEM_ERROR)
                error = "Out of memory";
            else
                error = where + (zs.msg ? zs.msg : "corrupt data");
            ok = false;
            break;
        }
        const std::int64_t produced = static_cast<std::int64_t>(kChunk - zs.avail_out);
        const std::int64_t keep = produced < remaining ? produced : remaining;
        if (keep > 0 && !writeFile(out, static_cast<std::size_t>(keep), error)) {
            ok = false;
            break;
        }
        remaining -= keep;
        if (produced > keep) {
            error = Str("Size mismatch in \"") + path + "\": the data holds more than the " +
                    Str().appendInt(rec.originalSize) + " bytes recorded";
            ok = false;
        }
        pumpIfDue();
    }
    if (ok && remaining > 0) {
        error = Str("Size mismatch in \"") + path + "\": the data holds " +
                Str().appendInt(rec.originalSize - remaining) + " bytes, not the " +
                Str().appendInt(rec.originalSize) + " bytes recorded";
        ok = false;
    }
    if (ok && (zs.avail_in > 0 || inLeft > 0)) {
        error = where + "the stream ends before the record's data does";
        ok = false;
    }
    inflateEnd(&zs);
    return ok;
}

bool StubRun::CreateShortcuts(const Str& targetDir, const Str& programName, const Str& shortcutName,
                              std::int32_t flags, Str& failed)
{
    if (programName.empty())
        return true;
    Str program(programName);
    program.replace('/', '\\');
    const Str target = targetDir + program;
    const Str linkName = shortcutName.empty() ? fileNamePart(programName) : shortcutName;
    const struct {
        std::int32_t flag;
        int csidl;
        const char* made;
        const char* notMade;
    } links[] = {
        {payload::kDesktopShortcut, kCsidlDesktop, "已创建桌面快捷方式", "未能创建桌面快捷方式："},
        {payload::kStartMenuShortcut, kCsidlPrograms, "已创建开始菜单快捷方式", "未能创建开始菜单快捷方式："},
    };
    bool all = true;
    for (const auto& link : links) {
        if (!(flags & link.flag))
            continue;
        Str folder, error, reason;
        if (!specialFolderPath(link.csidl, folder, reason))
            error = "SHGetFolderPathW failed for \"" + linkName + ".lnk\": " + reason;
        else if (CreateShellLink(folder + linkName + ".lnk", target, linkName, error)) {
            appendLog(link.made);
            continue;
        }
        const Str line = link.notMade + error;
        appendLog(line);
        if (!failed.empty())
            failed += '\n';
        failed += line;
        all = false;
    }
    return all;
}

bool StubRun::CreateShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error)
{
    const Str none;
    const Str workingDir = folderPart(target); // the program's folder
    const struct {
        LinkCall call;
        const Str& text;
        const char* name;
    } calls[] = {
        {LinkCall::Create, none, "CoCreateInstance(CLSID_ShellLink)"},
        {LinkCall::QueryShellLink, none, "QueryInterface(IShellLinkW)"},
        {LinkCall::SetPath, target, "IShellLinkW::SetPath"},
        {LinkCall::SetDescription, description, "IShellLinkW::SetDescription"},
        {LinkCall::SetWorkingDirectory, workingDir, "IShellLinkW::SetWorkingDirectory"},
        {LinkCall::QueryPersistFile, none, "QueryInterface(IPersistFile)"},
        {LinkCall::Save, linkPath, "IPersistFile::Save"},
    };
    bool ok = true;
    for (const auto& c : calls) {
        Str reason;
        if (!shellLinkCall(c.call, c.text, reason)) {
            error = Str(c.name) + " failed for \"" + linkPath + "\": " + reason;
            ok = false;
            break;
        }
    }
    releaseShellLink();
    return ok;
}

} // namespace velmora::stub

#pragma once
// One run of the stub with its Windows played in memory, shared by the native tests and the fuzz
// target: a file system whose names compare as Windows compares them (letter case folded, "/"
// and "\" alike) and whose entries also answer to a short (8.3) name as NTFS gives them, one
// output file at a time, a disk of limited size, a clock that each write moves on, a shell-link
// object whose calls can be made to fail, and a record of everything the run showed and did.
// Whatever no run may do (a file outside its target, two outputs at once, the own file left
// open, a link object not released, a failure without a message...) goes to violation().
#include "payload/NameSet.h"
#include "payload/WinName.h"
#include "stub/StubRun.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace stubtest {

inline std::string str(const velmora::stub::Str& s) { return std::string(s.data(), s.size()); }

// A path as Windows compares it: "\" for "/", every code point upper-cased.
inline std::string windowsKey(const std::string& path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size();) {
        const auto c = static_cast<unsigned char>(path[i]);
        const std::size_t more = c < 0xC0 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (more == 0 || i + more >= path.size()) {
            out += c == '/' ? '\\' : static_cast<char>(c < 0x80 ? velmora::payload::upperCase(c) : c);
            ++i;
            continue;
        }
        char32_t cp = c & (0x3Fu >> more);
        for (std::size_t k = 1; k <= more; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(path[i + k]) & 0x3Fu);
        cp = velmora::payload::upperCase(cp);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            const int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
            out += static_cast<char>(((0xF0u << (3 - tail)) & 0xFFu) | (cp >> (6 * tail)));
            for (int k = tail - 1; k >= 0; --k)
                out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
        }
        i += more + 1;
    }
    return out;
}

// Whether NTFS keeps `name` as its own short name: 1 to 8 characters, a dot and up to 3 more,
// of those an 8.3 name may hold.
inline bool isShortName(const std::string& name)
{
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot != name.rfind('.'))
        return false;
    const std::size_t base = dot == std::string::npos ? name.size() : dot;
    if (base > 8 || (dot != std::string::npos && name.size() - dot - 1 > 3) || name.size() - base == 1)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != dot && !std::isalnum(static_cast<unsigned char>(name[i])) && !std::strchr("_^$~!#%&-{}@'()", name[i]))
            return false;
    return true;
}

class MemoryWindows : public velmora::stub::StubRun {
public:
    using Str = velmora::stub::Str;

    explicit MemoryWindows(velmora::payload::Source& installer) : installer_(installer) {}
    virtual ~MemoryWindows() = default;

    // ExtractPayload, and what must hold at its end whatever the installer held.
    bool run(std::string& error)
    {
        Str e;
        const bool ok = ExtractPayload(e);
        error = str(e);
        if (ownFileOpen_)
            violation("the installer file stays open");
        if (!open_.empty())
            violation("an output file stays open");
        if (!ok && error.empty())
            violation("a failed run gives no message");
        if (linkCalls_ >= 0)
            violation("the shell-link object stays");
        if (exitCode() == kDone && (!ok || (!boxes.empty() && boxes.back() != "自解压完成！")))
            violation("exit code 0 after an error");
        return ok;
    }

    struct Node {
        std::string path; // as last created
        bool folder = false;
        std::string bytes;
        std::string alias; // the key of its short name, when it has one of its own
    };
    // Everything on the disk, by windowsKey of its path; a drive ("C:") is always there.
    std::map<std::string, Node> disk;
    // windowsKey of a short name's path: the key of the entry it names.
    std::map<std::string, std::string> shortNames;

    void putFile(const std::string& path, const std::string& bytes) { place(path, false, bytes); }
    void putFolder(const std::string& path) { place(path, true, {}); }
    // The path as the disk resolves it: each component that names an entry, by its name or its
    // short name, as that entry's path.
    std::string resolve(const std::string& path) const
    {
        std::string out;
        for (std::size_t start = 0;;) {
            const std::size_t stop = std::min(path.find_first_of("\\/", start), path.size());
            std::string candidate = out;
            if (start > 0)
                candidate += path[start - 1];
            candidate.append(path, start, stop - start);
            const std::string key = windowsKey(candidate);
            auto at = disk.find(key);
            if (at == disk.end()) {
                const auto alias = shortNames.find(key);
                if (alias != shortNames.end())
                    at = disk.find(alias->second);
            }
            out = at == disk.end() ? candidate : at->second.path;
            if (stop >= path.size())
                return out;
            start = stop + 1;
        }
    }
    const Node* find(const std::string& path) const
    {
        const auto at = disk.find(windowsKey(resolve(path)));
        return at == disk.end() ? nullptr : &at->second;
    }
    // The short name NTFS gives the entry at path, or empty.
    std::string shortNameOf(const std::string& path) const
    {
        const Node* n = find(path);
        if (!n || n->alias.empty())
            return {};
        const std::string& alias = shortNames.find(n->alias)->first;
        return alias.substr(alias.find_last_of("\\/") + 1);
    }
    // The bytes of the file at path, or "(none)".
    std::string fileAt(const std::string& path) const
    {
        const Node* n = find(path);
        return n && !n->folder ? n->bytes : std::string("(none)");
    }
    // Every folder and file below dir (which ends in "\"), by its path below it, in order.
    std::vector<std::string> below(const std::string& dir) const
    {
        const std::string k = windowsKey(dir);
        std::vector<std::string> out;
        for (const auto& [key, node] : disk)
            if (key.size() > k.size() && key.compare(0, k.size(), k) == 0)
                out.push_back(node.path.substr(dir.size()));
        return out;
    }

    std::vector<std::string> log, boxes, dialogTitles;
    struct Link {
        std::string path, target, description, workingDir;
    };
    std::vector<Link> links; // those saved
    // The link object's call that fails, and for which link of the run (0: the first).
    struct {
        int link = -1;
        LinkCall call = LinkCall::Create;
    } failLink;
    int linksStarted = 0;
    std::vector<std::pair<std::string, std::string>> started; // path, working directory
    std::string target;                                         // as the run logged it

    // The play.
    std::string folderAnswer = "C:\\Chosen"; // what the folder dialog returns
    std::string desktop = "DESKTOP\\", programs = "PROGRAMS\\"; // empty: the folder is not found
    std::string failClose;                 // the output (as it is to be named) whose close fails
    bool failRun = false;                   // the program is not started
    long long diskSpace = -1;     // bytes that all writes together may take; -1: no limit
    std::uint64_t msPerWrite = 0; // how far each write moves the clock
    std::uint64_t now = 0;
    std::vector<std::uint64_t> pumps; // the clock at each processMessages
    // The clock when each output was created and when it was done with.
    std::vector<std::pair<std::string, std::uint64_t>> outputEvents;

protected:
    virtual void violation(const std::string& what) = 0;

    velmora::payload::Source* openOwnFile(Str&) override
    {
        if (ownFileOpen_)
            violation("the installer file is opened twice");
        ownFileOpen_ = true;
        return &installer_;
    }
    void closeOwnFile() override
    {
        if (!ownFileOpen_)
            violation("closing an installer file that is not open");
        ownFileOpen_ = false;
    }
    void appendLog(const Str& line) override
    {
        static const std::string start = "开始解压文件到: ";
        const std::string s = str(line);
        if (s.compare(0, start.size(), start) == 0)
            target = s.substr(start.size());
        log.push_back(s);
    }
    void showMessage(const Str& text) override { boxes.push_back(str(text)); }
    void bringToFront() override {}
    void processMessages() override { pumps.push_back(now); }
    Str browseForFolder(const Str& title) override
    {
        dialogTitles.push_back(str(title));
        return Str(folderAnswer.data(), folderAnswer.size());
    }
    // One folder, as CreateDirectoryW: its parent must be there.
    Folder createFolder(const Str& path, Str& error) override
    {
        const std::string p = resolve(str(path));
        if (find(p) || isDrive(p))
            return Folder::Exists;
        const std::string why = cannotCreate(p);
        if (!why.empty()) {
            error = ("Unable to create folder \"" + str(path) + "\": " + why).c_str();
            return Folder::Failed;
        }
        place(p, true, {});
        return Folder::Created;
    }
    bool findEntry(const Str& path, Str& name, bool& folder) override
    {
        const Node* n = find(str(path));
        if (!n)
            return false;
        const std::string own = n->path.substr(n->path.find_last_of("\\/") + 1);
        name = Str(own.data(), own.size());
        folder = n->folder;
        return true;
    }
    void removeFolder(const Str& path) override
    {
        const std::string p = resolve(str(path));
        const Node* n = find(p);
        if (!n || !n->folder) {
            violation("removing the folder \"" + p + "\", which is not one");
            return;
        }
        if (below(p + "\\").empty())
            erase(windowsKey(p));
    }
    bool fileExists(const Str& path) override
    {
        const Node* n = find(str(path));
        return n && !n->folder;
    }
    bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) override
    {
        const std::string p = resolve(str(path));
        checkOutput(str(shownAs));
        checkOutput(p);
        if (!open_.empty())
            violation("two output files open at once");
        exists = find(p) != nullptr;
        const std::string why = exists ? "it exists" : cannotCreate(p);
        if (!why.empty()) {
            error = ("Unable to create file \"" + str(shownAs) + "\": " + why).c_str();
            return false;
        }
        place(p, false, {});
        open_ = windowsKey(p);
        shownAs_ = str(shownAs);
        outputEvents.emplace_back("create " + p, now);
        return true;
    }
    bool writeFile(const void* data, std::size_t n, Str& error) override
    {
        if (open_.empty()) {
            violation("a write without an open file");
            return false;
        }
        now += msPerWrite;
        if (diskSpace >= 0 && static_cast<long long>(n) > diskSpace) {
            error = ("Unable to write to file \"" + shownAs_ + "\": disk full").c_str();
            return false;
        }
        if (diskSpace >= 0)
            diskSpace -= static_cast<long long>(n);
        disk[open_].bytes.append(static_cast<const char*>(data), n);
        return true;
    }
    bool closeFile(Str& error) override
    {
        if (!open_.empty())
            outputEvents.emplace_back("close " + disk[open_].path, now);
        open_.clear();
        if (failClose != shownAs_)
            return true;
        error = ("Unable to write to file \"" + shownAs_ + "\": the network path was lost").c_str();
        return false;
    }
    // As MoveFileExW: a name that reaches an entry, by its own name or its short name, fails
    // without `replace`; with it, a file there is replaced and keeps its name.
    bool renameFile(const Str& from, const Str& to, bool replace, bool& exists, Str& error) override
    {
        const std::string given = str(to);
        const std::string f = resolve(str(from)), t = resolve(given);
        checkOutput(t);
        if (!open_.empty())
            violation("renaming while an output is open");
        const auto source = disk.find(windowsKey(f));
        if (source == disk.end() || source->second.folder) {
            violation("renaming \"" + f + "\", which is not a file");
            return false;
        }
        const Node* there = find(t);
        exists = there != nullptr;
        if (there && !replace) {
            error = ("Unable to rename \"" + f + "\" to \"" + t + "\": it exists").c_str();
            return false;
        }
        if (there && there->folder) {
            error = ("Unable to rename \"" + f + "\" to \"" + t + "\": a folder has that name").c_str();
            return false;
        }
        std::string bytes = std::move(source->second.bytes);
        erase(source->first);
        if (Node* old = there ? &disk[windowsKey(t)] : nullptr) {
            old->bytes = std::move(bytes);
            if (windowsKey(given) == windowsKey(t))
                old->path = given; // by its own name in other letters: it is spelled as given
        } else
            place(t, false, std::move(bytes));
        return true;
    }
    void deleteFile(const Str& path) override
    {
        const std::string p = resolve(str(path));
        checkOutput(p);
        const auto at = disk.find(windowsKey(p));
        if (at == disk.end() || at->second.folder)
            violation("removing \"" + p + "\", which is not a file");
        else
            erase(at->first);
    }
    std::uint64_t tickCount() override { return now; }
    bool specialFolderPath(int csidl, Str& path, Str& reason) override
    {
        const std::string& s = csidl == velmora::stub::kCsidlDesktop    ? desktop
                               : csidl == velmora::stub::kCsidlPrograms ? programs
                                                                        : empty_;
        path = Str(s.data(), s.size());
        if (s.empty())
            reason = "E_FAIL";
        return !s.empty();
    }
    // The calls in their order on one object, as the shell-link object takes them: each but the
    // one made to fail succeeds, and Save keeps the link.
    bool shellLinkCall(LinkCall call, const Str& text, Str& reason) override
    {
        if (call == LinkCall::Create) {
            if (linkCalls_ >= 0)
                violation("a shell-link object that was never released");
            linkCalls_ = 0;
            pendingLink_ = {};
            ++linksStarted;
        } else if (linkCalls_ < 0 || static_cast<int>(call) != linkCalls_) {
            violation("shell-link call " + std::to_string(static_cast<int>(call)) + " out of order");
        }
        linkCalls_ = static_cast<int>(call) + 1;
        if (failLink.link == linksStarted - 1 && failLink.call == call) {
            reason = "E_FAIL";
            return false;
        }
        const std::string t = str(text);
        switch (call) {
        case LinkCall::SetPath: pendingLink_.target = t; break;
        case LinkCall::SetDescription: pendingLink_.description = t; break;
        case LinkCall::SetWorkingDirectory: pendingLink_.workingDir = t; break;
        case LinkCall::Save: pendingLink_.path = t; saveLink(pendingLink_); break;
        default: break;
        }
        return true;
    }
    void releaseShellLink() override
    {
        if (linkCalls_ < 0)
            violation("releasing a shell-link object that is not there");
        linkCalls_ = -1;
    }
    bool shellExecute(const Str& path, const Str& workingDir, Str& reason) override
    {
        const std::string p = str(path);
        if (!find(p) || p.compare(0, target.size(), target) != 0)
            violation("running \"" + p + "\", which was not extracted");
        else if (!inside(target, p))
            violation("running \"" + p + "\" by a path that leads out of the target");
        if (str(workingDir) != p.substr(0, p.find_last_of("\\/") + 1))
            violation("the program runs outside its folder");
        if (failRun) {
            reason = "the operation was canceled by the user";
            return false;
        }
        started.emplace_back(p, str(workingDir));
        return true;
    }

    // Whether p lies below dir (which ends in a separator) by a path that Windows cannot
    // resolve elsewhere: no drive or stream, no "/", no component of dots and spaces.
    static bool inside(const std::string& dir, const std::string& p)
    {
        bool inside = p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0;
        const std::string rel = inside ? p.substr(dir.size()) : std::string();
        inside = inside && rel.find_first_of(":/") == std::string::npos;
        for (std::size_t start = 0; inside && start <= rel.size();) {
            const std::size_t stop = std::min(rel.find('\\', start), rel.size());
            inside = rel.substr(start, stop - start).find_first_not_of(". ") != std::string::npos;
            start = stop + 1;
        }
        return inside;
    }

    // An output must lie below the target that the run announced.
    void checkOutput(const std::string& p)
    {
        if (target.empty())
            violation("a file is created before the target directory is known");
        else if (!inside(target, p))
            violation("file \"" + p + "\" is outside the target \"" + target + "\"");
    }

    void saveLink(const Link& l)
    {
        const std::string& folder =
            !desktop.empty() && l.path.compare(0, desktop.size(), desktop) == 0 ? desktop : programs;
        if (l.path.compare(0, folder.size(), folder) != 0 || l.path.size() < folder.size() + 4)
            violation("shortcut \"" + l.path + "\" outside the shell folders");
        else if (const char* why = velmora::payload::windowsNameRefusal(l.path.data() + folder.size(),
                                                                        l.path.size() - folder.size() - 4))
            violation("shortcut name of \"" + l.path + "\": " + why);
        if (target.empty() || !inside(target, l.target))
            violation("shortcut to \"" + l.target + "\" outside the target");
        if (l.workingDir != l.target.substr(0, l.target.find_last_of("\\/") + 1))
            violation("shortcut working in \"" + l.workingDir + "\", not in its program's folder");
        links.push_back(l);
    }

    static bool isDrive(const std::string& p) { return p.size() == 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])); }

    // A new entry at p (resolved), with a short name of its own when its name is not one: the
    // first 6 characters an 8.3 name may hold, "~" and the lowest number free in its folder, and
    // the first 3 of its extension.
    void place(const std::string& p, bool folder, std::string bytes)
    {
        const std::string key = windowsKey(p);
        Node& n = disk[key];
        const std::string alias = n.alias;
        n = {p, folder, std::move(bytes), alias};
        const std::size_t sep = p.find_last_of("\\/");
        const std::string name = p.substr(sep == std::string::npos ? 0 : sep + 1);
        if (!n.alias.empty() || isShortName(name))
            return;
        const std::size_t dot = name.rfind('.');
        auto clean = [](const std::string& part, std::size_t max) {
            std::string out;
            for (const char c : part) {
                if (out.size() == max)
                    break;
                if (c == ' ' || c == '.')
                    continue;
                const bool kept = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_^$~!#%&-{}@'()", c);
                out += kept ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
            }
            return out;
        };
        const std::string base = clean(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot), 6);
        const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : clean(name.substr(dot + 1), 3);
        const std::string parent = sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
        for (int i = 1;; ++i) {
            const std::string candidate = windowsKey(parent + base + "~" + std::to_string(i) + (ext.empty() ? "" : "." + ext));
            if (!disk.count(candidate) && !shortNames.count(candidate)) {
                shortNames[candidate] = key;
                n.alias = candidate;
                return;
            }
        }
    }
    void erase(const std::string& key)
    {
        const auto at = disk.find(key);
        if (at == disk.end())
            return;
        if (!at->second.alias.empty())
            shortNames.erase(at->second.alias);
        disk.erase(at);
    }

    // Why a new entry cannot stand at p, or empty: its folder must exist, and no folder may
    // stand there.
    std::string cannotCreate(const std::string& p) const
    {
        const std::size_t sep = p.find_last_of("\\/");
        if (sep != std::string::npos && !isDrive(p.substr(0, sep))) {
            const Node* parent = find(p.substr(0, sep));
            if (!parent || !parent->folder)
                return "the folder does not exist";
        }
        const Node* there = find(p);
        if (there && there->folder)
            return "a folder has that name";
        return {};
    }

    std::string open_;    // the key of the open output, or empty
    std::string shownAs_; // the file it is to become

private:
    velmora::payload::Source& installer_;
    bool ownFileOpen_ = false;
    const std::string empty_;
    int linkCalls_ = -1; // the next call expected on the link object; -1: none is there
    Link pendingLink_;
};

} // namespace stubtest

#pragma once
// One run of the stub with its Windows played in memory, shared by the native tests and the fuzz
// target: a file system whose names compare as Windows compares them (letter case folded, "/"
// and "\" alike), one output file at a time, a disk of limited size, a clock that each write
// moves on, and a record of everything the run showed and did. Whatever no run may do (a file
// outside its target, two outputs at once, the own file left open, a failure without a
// message...) goes to violation().
#include "payload/NameSet.h"
#include "payload/WinName.h"
#include "stub/StubRun.h"

#include <algorithm>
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
        return ok;
    }

    struct Node {
        std::string path; // as last created
        bool folder = false;
        std::string bytes;
    };
    // Everything on the disk, by windowsKey of its path.
    std::map<std::string, Node> disk;

    void putFile(const std::string& path, const std::string& bytes) { disk[windowsKey(path)] = {path, false, bytes}; }
    const Node* find(const std::string& path) const
    {
        const auto at = disk.find(windowsKey(path));
        return at == disk.end() ? nullptr : &at->second;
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
        std::string path, target, description;
    };
    std::vector<Link> links;
    std::vector<std::pair<std::string, std::string>> started; // path, working directory
    std::string target;                                         // as the run logged it

    // The play.
    std::string folderAnswer = "C:\\Chosen"; // what the folder dialog returns
    std::string desktop = "DESKTOP\\", programs = "PROGRAMS\\";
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
    // Every folder on the way, as CreateDirectoryW one after the other; below a file, none.
    void forceDirectories(const Str& dir) override
    {
        const std::string d = str(dir);
        for (std::size_t i = 1; i <= d.size(); ++i) {
            if (i < d.size() && d[i] != '\\' && d[i] != '/')
                continue;
            const std::string prefix = d.substr(0, i);
            if (prefix.empty() || prefix.back() == '\\' || prefix.back() == '/')
                continue;
            const auto [at, fresh] = disk.try_emplace(windowsKey(prefix), Node{prefix, true, {}});
            if (!fresh && !at->second.folder)
                return;
        }
    }
    bool fileExists(const Str& path) override
    {
        const Node* n = find(str(path));
        return n && !n->folder;
    }
    bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) override
    {
        const std::string p = str(path);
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
        disk[windowsKey(p)] = {p, false, {}};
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
    void closeFile() override
    {
        if (!open_.empty())
            outputEvents.emplace_back("close " + disk[open_].path, now);
        open_.clear();
    }
    bool replaceFile(const Str& from, const Str& to, Str& error) override
    {
        const std::string f = str(from), t = str(to);
        checkOutput(t);
        if (!open_.empty())
            violation("renaming while an output is open");
        const auto source = disk.find(windowsKey(f));
        if (source == disk.end() || source->second.folder) {
            violation("renaming \"" + f + "\", which is not a file");
            return false;
        }
        const Node* there = find(t);
        if (there && there->folder) {
            error = ("Unable to rename \"" + f + "\" to \"" + t + "\": a folder has that name").c_str();
            return false;
        }
        Node moved = std::move(source->second);
        disk.erase(source);
        moved.path = t;
        disk[windowsKey(t)] = std::move(moved);
        return true;
    }
    void deleteFile(const Str& path) override
    {
        const std::string p = str(path);
        checkOutput(p);
        const auto at = disk.find(windowsKey(p));
        if (at == disk.end() || at->second.folder)
            violation("removing \"" + p + "\", which is not a file");
        else
            disk.erase(at);
    }
    std::uint64_t tickCount() override { return now; }
    Str specialFolderPath(int csidl) override
    {
        const std::string& s = csidl == velmora::stub::kCsidlDesktop    ? desktop
                               : csidl == velmora::stub::kCsidlPrograms ? programs
                                                                        : empty_;
        return Str(s.data(), s.size());
    }
    bool createShellLink(const Str& linkPath, const Str& linkTarget, const Str& description, Str&) override
    {
        const std::string link = str(linkPath);
        const std::string& folder = link.compare(0, desktop.size(), desktop) == 0 ? desktop : programs;
        if (link.compare(0, folder.size(), folder) != 0 || link.size() < folder.size() + 4)
            violation("shortcut \"" + link + "\" outside the shell folders");
        else if (const char* why = velmora::payload::windowsNameRefusal(link.data() + folder.size(),
                                                                        link.size() - folder.size() - 4))
            violation("shortcut name of \"" + link + "\": " + why);
        if (target.empty() || str(linkTarget).compare(0, target.size(), target) != 0)
            violation("shortcut to \"" + str(linkTarget) + "\" outside the target");
        links.push_back({link, str(linkTarget), str(description)});
        return true;
    }
    void shellExecute(const Str& path, const Str& workingDir) override
    {
        const std::string p = str(path);
        if (!find(p) || p.compare(0, target.size(), target) != 0)
            violation("running \"" + p + "\", which was not extracted");
        else if (std::string rel = p.substr(target.size()); rel.find('/') != std::string::npos)
            violation("program path \"" + p + "\" with a \"/\"");
        else if (const char* why = velmora::payload::relativeNameRefusal(
                     (std::replace(rel.begin(), rel.end(), '\\', '/'), rel.data()), rel.size()))
            violation("program name of \"" + p + "\": " + why);
        if (str(workingDir) != p.substr(0, p.find_last_of("\\/") + 1))
            violation("the program runs outside its folder");
        started.emplace_back(p, str(workingDir));
    }

    // An output must lie below the target that the run announced, by a path that Windows
    // cannot resolve elsewhere: no drive or stream, no "/", no component of dots and spaces.
    void checkOutput(const std::string& p)
    {
        if (target.empty()) {
            violation("a file is created before the target directory is known");
            return;
        }
        bool below = p.size() > target.size() && p.compare(0, target.size(), target) == 0;
        const std::string rel = below ? p.substr(target.size()) : std::string();
        below = below && rel.find_first_of(":/") == std::string::npos;
        for (std::size_t start = 0; below && start <= rel.size();) {
            const std::size_t stop = std::min(rel.find('\\', start), rel.size());
            below = rel.substr(start, stop - start).find_first_not_of(". ") != std::string::npos;
            start = stop + 1;
        }
        if (!below)
            violation("file \"" + p + "\" is outside the target \"" + target + "\"");
    }

    // Why a new file cannot stand at p, or empty: its folder must exist, and no folder may
    // stand there.
    std::string cannotCreate(const std::string& p) const
    {
        const std::size_t sep = p.find_last_of("\\/");
        if (sep != std::string::npos) {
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
};

} // namespace stubtest

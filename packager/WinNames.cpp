/*
 * Turns listed paths into installer record names and refuses, before anything is written, names
 * Windows would not keep. relativeName gives both checks the same record name for a path.
 * checkRecordNames tests each name against the Windows name rule and adds it to one NameSet, which
 * reports a clash with an earlier name together with that name's index into files.
 * checkSettingsNames applies the stub's rule to the program and shortcut names, then looks for the
 * program among the record names.
 */
#include "WinNames.h"

#include "payload/NameSet.h"
#include "payload/Payload.h"
#include "payload/WinName.h"
#include "platform/Errors.h"

#include <new>

namespace velmora::win {

namespace {

// With no "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

// The search joins a root ending in "\" to its entries with a "/"; that "/" belongs to neither.
std::string relativeName(const std::string& item, const std::string& packRoot)
{
    // A path no longer than the root gives an empty name. Example: root "C:\pack\" and item
    // "C:\pack\/a\b.exe" give "/a\b.exe", then "a\b.exe", then "a/b.exe".
    std::string rel = item.size() > packRoot.size() ? item.substr(packRoot.size()) : std::string();
    if (packRoot.ends_with('\\') && rel.starts_with('/'))
        rel.erase(0, 1);
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    return rel;
}

void checkRecordNames(const std::vector<const std::string*>& files, const std::string& packRoot,
                      const Pump& pump)
{
    PacedPump paced(pump);
    // Every folder and file name packed so far, as Windows compares them.
    payload::NameSet seen;
    // Room for the files and as many folders: regrowing a million names would hold the window.
    if (!seen.makeRoom(2 * files.size()))
        throw std::bad_alloc();
    for (std::size_t i = 0; i < files.size(); ++i) {
        paced();
        const std::string& item = *files[i];
        const std::string rel = relativeName(item, packRoot);
        // A non-null result is the reason the name breaks the rule; the error shows both the
        // record name and the listed path.
        if (const char* why = payload::relativeNameRefusal(rel.data(), rel.size()))
            throw Error("Windows does not keep the name \"" + rel + "\" of \"" + item + "\": " + why);

        payload::NameSet::Result clash;
        // Records the name under index i; false means memory ran out, not a clash.
        if (!seen.add(rel.data(), rel.size(), i, clash))
            throw std::bad_alloc();
        if (clash.clash == payload::NameSet::Clash::None)
            continue;
        // Cut at clash.end, this is the part of the record name the clash concerns.
        const std::string name = rel.substr(0, clash.end);
        // clash.first is the index of the earlier file, so the message names both listed paths.
        const std::string both =
            "Windows does not keep both \"" + *files[static_cast<std::size_t>(clash.first)] + "\" and \"" + item + "\": ";
        switch (clash.clash) {
        case payload::NameSet::Clash::LetterCase:
            // other is the name already held in that folder; lastComponent gives the new name's
            // component there.
            throw Error(both + "\"" + std::string(clash.other, clash.otherLength) + "\" and \"" + lastComponent(name) +
                        "\" in one folder differ only in letter case");
        case payload::NameSet::Clash::Twice: throw Error(both + "both are packed as \"" + name + "\"");
        // Any other clash kind is reported as a name that is both a file and a folder.
        default: throw Error(both + "\"" + name + "\" would be both a file and a folder");
        }
    }
}

void checkSettingsNames(const std::string& programName, const std::string& shortcutName, std::int32_t flags,
                        const std::vector<const std::string*>& files, const std::string& packRoot,
                        const Pump& pump)
{
    const char* which = nullptr;
    if (const char* why = payload::settingsNameRefusal(programName.data(), programName.size(), shortcutName.data(),
                                                       shortcutName.size(), flags, which)) {
        // Any label other than "program name" is taken to mean the shortcut name.
        const std::string& name = std::string(which) == "program name" ? programName : shortcutName;
        throw Error("Refused " + std::string(which) + " \"" + name + "\": " + why);
    }
    // The program name is only looked up when a shortcut or the run after extraction will use it.
    const bool used = (flags & (payload::kDesktopShortcut | payload::kStartMenuShortcut | payload::kRunProgram)) != 0;
    if (programName.empty() || !used)
        return;
    PacedPump paced(pump);
    for (const std::string* item : files) {
        paced();
        const std::string rel = relativeName(*item, packRoot);
        // Returns at the first match, so only a list without the program reaches the throw below.
        if (payload::sameWindowsName(rel.data(), rel.size(), programName.data(), programName.size()))
            return;
    }
    throw Error("主程序不在待打包目录中：" + programName);
}

} // namespace velmora::win

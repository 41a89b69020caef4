#pragma once
// What one run of the stub does, written against a few system primitives so that the same code
// runs in the Windows program and in native tests. Texts are UTF-8; a failure returns false with
// its message in `error`, and the caller shows it.
#include "payload/PayloadReader.h"
#include "payload/WinName.h"
#include "stub/Str.h"

#include <cstdint>

namespace velmora::stub {

inline constexpr int kCsidlDesktop = 0;
inline constexpr int kCsidlPrograms = 2;

// Why a RelativeName is refused, or nullptr when it is a plain relative path that stays below the
// target directory and that Windows keeps as given. The name uses "/" separators and may hold
// any bytes.
inline const char* refuseReason(const char* name, std::size_t length)
{
    return payload::relativeNameRefusal(name, length);
}

using payload::isValidUtf8;

// The text after the last "\", "/" or ":", and everything up to and including it.
Str fileNamePart(const Str& path);
Str folderPart(const Str& path);

class StubRun {
public:
    // The program's exit code for the run: 0 once every file is written and every asked-for
    // shortcut made, 2 when no folder was chosen, 1 after any error.
    enum ExitCode : int { kDone = 0, kFailed = 1, kCancelled = 2 };

    // False with the error to show when the run stops on it; true when it went to its end (its
    // boxes shown), whatever exitCode() then says.
    bool ExtractPayload(Str& error);
    // Makes every shortcut the flags ask for, logging each; false when one was not made, with a
    // line for each such in `failed`.
    bool CreateShortcuts(const Str& targetDir, const Str& programName, const Str& shortcutName,
                         std::int32_t flags, Str& failed);
    // Saves one shortcut through the shell-link calls, each result checked; false with the failing
    // call and its reason in `error`.
    bool CreateShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error);
    int exitCode() const { return exitCode_; }

    enum class Folder { Created, Exists, Failed };
    // The shell-link object's calls, in the order CreateShellLink makes them.
    enum class LinkCall { Create, QueryShellLink, SetPath, SetDescription, SetWorkingDirectory, QueryPersistFile, Save };

protected:
    ~StubRun() = default;

    // The program's own file, open until closeOwnFile.
    virtual payload::Source* openOwnFile(Str& error) = 0;
    virtual void closeOwnFile() = 0;

    virtual void appendLog(const Str& line) = 0;
    virtual void showMessage(const Str& text) = 0;
    virtual void bringToFront() = 0; // and repaint
    virtual void processMessages() = 0;
    // The folder dialog; the chosen folder's path, or empty when none was chosen.
    virtual Str browseForFolder(const Str& title) = 0;

    // Creates one folder, whose parent exists; Exists when something stands at its path already
    // (by whatever name reached it), Failed with the error naming it otherwise.
    virtual Folder createFolder(const Str& path, Str& error) = 0;
    // Whether something stands at path; then its own name there (the long one, whichever name
    // reached it) and whether it is a folder.
    virtual bool findEntry(const Str& path, Str& name, bool& folder) = 0;
    // Removes the folder when it is empty.
    virtual void removeFolder(const Str& path) = 0;
    virtual bool fileExists(const Str& path) = 0;
    // One output file at a time: created new (never over anything that stands at its path:
    // then false with `exists` set), written whole, closed. Its errors name `shownAs`, the file
    // it is to become.
    virtual bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) = 0;
    virtual bool writeFile(const void* data, std::size_t n, Str& error) = 0;
    // Closes the output file, always; false with the error when closing reports one (a network
    // share may write only then).
    virtual bool closeFile(Str& error) = 0;
    // Renames the closed file `from` to `to`. With `replace`, a file there is replaced; without,
    // the rename fails with `exists` set when anything stands there, by whichever of its names.
    virtual bool renameFile(const Str& from, const Str& to, bool replace, bool& exists, Str& error) = 0;
    virtual void deleteFile(const Str& path) = 0;
    // Milliseconds from some fixed moment.
    virtual std::uint64_t tickCount() = 0;

    // The shell folder's path with a trailing "\"; false with the reason when there is none.
    virtual bool specialFolderPath(int csidl, Str& path, Str& reason) = 0;
    // One call on the shell-link object (text: its argument, where it takes one); false with the
    // reason when the call fails. releaseShellLink lets go of what the calls obtained.
    virtual bool shellLinkCall(LinkCall call, const Str& text, Str& reason) = 0;
    virtual void releaseShellLink() = 0;
    // Starts the program without waiting for it; false with the reason when it was not started.
    virtual bool shellExecute(const Str& path, const Str& workingDir, Str& reason) = 0;

private:
    bool checkRecords(payload::Source& src, const payload::Settings& settings, Str& error);
    bool extractRecords(payload::Source& src, const payload::Settings& settings, const Str& targetDir,
                        std::int32_t& count, Str& error);
    bool enterFolders(const Str& targetDir, const payload::Record& rec, Str& error);
    bool extractFile(payload::Source& src, const payload::Record& rec, const Str& path, Str& error);
    bool inflateRecord(payload::Source& src, const payload::Record& rec, const Str& path, Str& error);
    void removeCreatedFolders();
    void pump();
    void pumpIfDue();

    std::uint64_t pumpedAt_ = 0;
    int exitCode_ = kFailed;
    bool targetMade_ = false;
    Str createdFolders_; // the folders this run created, in order, each ended by a NUL
    Str checkedFolder_;  // the last record's folders below the target ("/" between), all checked
};

} // namespace velmora::stub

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
    bool ExtractPayload(Str& error);
    bool CreateShortcuts(const Str& targetDir, const Str& programName, const Str& shortcutName,
                         std::int32_t flags, Str& error);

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

    // Creates the folder and its missing parents; a failure shows as the file-creation error.
    virtual void forceDirectories(const Str& dir) = 0;
    virtual bool fileExists(const Str& path) = 0;
    // One output file at a time: created new (never over anything that stands at its path:
    // then false with `exists` set), written whole, closed. Its errors name `shownAs`, the file
    // it is to become.
    virtual bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) = 0;
    virtual bool writeFile(const void* data, std::size_t n, Str& error) = 0;
    virtual void closeFile() = 0;
    // Renames the closed file `from` to `to`, replacing a file there.
    virtual bool replaceFile(const Str& from, const Str& to, Str& error) = 0;
    virtual void deleteFile(const Str& path) = 0;
    // Milliseconds from some fixed moment.
    virtual std::uint64_t tickCount() = 0;

    // The shell folder's path with a trailing "\", or empty.
    virtual Str specialFolderPath(int csidl) = 0;
    virtual bool createShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error) = 0;
    virtual void shellExecute(const Str& path, const Str& workingDir) = 0;

private:
    bool checkRecords(payload::Source& src, const payload::Settings& settings, Str& error);
    bool extractRecords(payload::Source& src, const payload::Settings& settings, const Str& targetDir,
                        std::int32_t& count, Str& error);
    bool extractFile(payload::Source& src, const payload::Record& rec, const Str& path, Str& error);
    bool inflateRecord(payload::Source& src, const payload::Record& rec, const Str& path, Str& error);
    void pump();
    void pumpIfDue();

    std::uint64_t pumpedAt_ = 0;
};

} // namespace velmora::stub

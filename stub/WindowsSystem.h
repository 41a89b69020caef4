#pragma once
// What StubRun works on, on Windows: the installer file, folders and files through the W
// functions, the shell folders, the shell-link object and the shell.
#include "stub/StubRun.h"

#include <windows.h>

struct IPersistFile;
struct IShellLinkW;
struct IUnknown;

namespace velmora::stub {

// The shell folder's path with "\" appended, or an empty text (then, where asked, the call's
// result in *result).
Str GetSpecialFolderPath(int folder, HRESULT* result = nullptr);

// The installer file, read through the Windows file API.
class OwnFile : public payload::Source {
public:
    bool open(Str& error);
    void close();
    std::int64_t size() override;
    std::int64_t readAt(std::int64_t pos, void* buf, std::int64_t n) override;

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

class WindowsSystem : public StubRun {
protected:
    ~WindowsSystem() = default;

    payload::Source* openOwnFile(Str& error) override;
    void closeOwnFile() override;
    Folder createFolder(const Str& path, Str& error) override;
    bool findEntry(const Str& path, Str& name, bool& folder) override;
    void removeFolder(const Str& path) override;
    bool fileExists(const Str& path) override;
    bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) override;
    bool writeFile(const void* data, std::size_t n, Str& error) override;
    bool closeFile(Str& error) override;
    bool renameFile(const Str& from, const Str& to, bool replace, bool& exists, Str& error) override;
    void deleteFile(const Str& path) override;
    std::uint64_t tickCount() override;
    bool specialFolderPath(int csidl, Str& path, Str& reason) override;
    bool shellLinkCall(LinkCall call, const Str& text, Str& reason) override;
    void releaseShellLink() override;
    bool shellExecute(const Str& path, const Str& workingDir, Str& reason) override;

private:
    OwnFile ownFile_;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    Str outPath_;
    IUnknown* linkObject_ = nullptr;
    IShellLinkW* shellLink_ = nullptr;
    IPersistFile* persistFile_ = nullptr;
};

} // namespace velmora::stub

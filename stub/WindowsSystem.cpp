/*
 * Carries out StubRun's requests on Windows through the wide-character functions, converting each
 * UTF-8 path with WStr and building failure messages from the system's error text. OwnFile reads
 * the program's own file by position. Only one output file is open at a time: createNewFile keeps
 * its handle and shown name in out_ and outPath_, which writeFile and closeFile then use. Shortcut
 * steps arrive one per shellLinkCall, and their COM interfaces stay in members until
 * releaseShellLink.
 */
#include "stub/WindowsSystem.h"

#include "stub/WinText.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace velmora::stub {

namespace {

// The system's words for a Windows error or HRESULT, or empty.
Str messageText(DWORD code)
{
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             512, nullptr);
    // Trailing line breaks, spaces and a final period are cut, so "text.\r\n" becomes "text" and
    // can sit inside a longer sentence.
    while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.'))
        --n;
    return toUtf8(buf, static_cast<int>(n));
}

Str systemReason(DWORD code)
{
    Str text = messageText(code);
    return text.empty() ? Str("system error ").appendInt(code) : text;
}

Str hresultReason(HRESULT hr)
{
    static const char digits[] = "0123456789ABCDEF";
    char hex[9];
    for (int i = 0; i < 8; ++i)
        hex[i] = digits[(static_cast<unsigned long>(hr) >> (28 - 4 * i)) & 0xF];
    hex[8] = '\0';
    const Str code = Str("HRESULT 0x") + hex;
    const Str text = messageText(static_cast<DWORD>(hr));
    return text.empty() ? code : text + " (" + code + ")";
}

// The UTF-16 form of a path for the file functions. A temporary's path is longer than that of
// a file with a shorter name, which may just fit below MAX_PATH: a temporary's path that does
// not fit is given in the long form.
bool longPathForm(const Str& path, WStr& out)
{
    // Strict: a path with malformed UTF-8 is refused rather than turned into a different name.
    if (!out.assign(path, true))
        return false;
    if (wcslen(out.get()) < MAX_PATH)
        return true;
    // Called with no buffer, it returns the size needed including the NUL. The filled call returns
    // the length without the NUL, so got >= n means the result did not fit.
    const DWORD n = GetFullPathNameW(out.get(), 0, nullptr, nullptr);
    const std::size_t room = 7; // for "\\?\UNC"
    // Seven spare units before the full path leave room to write the prefix in place, in the same
    // block.
    auto* buf = static_cast<wchar_t*>(std::malloc((room + n + 1) * sizeof(wchar_t)));
    if (!buf)
        outOfMemory();
    wchar_t* full = buf + room;
    const DWORD got = n ? GetFullPathNameW(out.get(), n, full, nullptr) : 0;
    if (!got || got >= n || wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
        std::free(buf); // as it is: the file function gives the error, or it is a long form already
        return true;
    }
    wchar_t* start;
    if (full[0] == L'\\' && full[1] == L'\\') { // \\server\share\... is \\?\UNC\server\share\...
        // Starting one unit early, the seven prefix units overwrite the path's first backslash, so
        // "\\server\share\f" becomes "\\?\UNC\server\share\f".
        start = full + 1 - room;
        std::memcpy(start, L"\\\\?\\UNC", room * sizeof(wchar_t));
    } else {
        // A local path such as "C:\dir\f" gets the four units "\\?\" in front, giving
        // "\\?\C:\dir\f".
        start = full - 4;
        std::memcpy(start, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    // The text is moved to the start of the block so that adopt holds the pointer malloc returned,
    // which it later frees.
    std::memmove(buf, start, (wcslen(start) + 1) * sizeof(wchar_t));
    out.adopt(buf);
    return true;
}

Str fileError(const char* what, const Str& path, DWORD code)
{
    return Str(what) + " \"" + path + "\": " + systemReason(code);
}

Str invalidText(const Str& text) { return "Invalid UTF-8 text \"" + text + "\""; }

template <class T>
void release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

Str GetSpecialFolderPath(int folder, HRESULT* result)
{
    wchar_t buf[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, folder, nullptr, 0, buf);
    if (result)
        *result = hr;
    // Any result but S_OK, S_FALSE included, gives an empty path.
    if (hr != S_OK)
        return Str();
    return toUtf8(buf, static_cast<std::size_t>(MAX_PATH)) + "\\";
}

bool OwnFile::open(Str& error)
{
    constexpr DWORD kMax = 32768;
    auto* path = static_cast<wchar_t*>(std::malloc(kMax * sizeof(wchar_t)));
    if (!path)
        outOfMemory();
    const DWORD n = GetModuleFileNameW(nullptr, path, kMax);
    // A result of kMax units or more means the path was cut short, so it is refused.
    if (n == 0 || n >= kMax) {
        error = Str("Unable to find the program's own file: ") + systemReason(GetLastError());
        std::free(path);
        return false;
    }
    // Opened read-only, sharing read, write and delete access, so other programs can still use the
    // file while it is open.
    h_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE)
        error = fileError("Unable to open file", toUtf8(path, static_cast<int>(n)), GetLastError());
    std::free(path);
    return h_ != INVALID_HANDLE_VALUE;
}

void OwnFile::close()
{
    if (h_ != INVALID_HANDLE_VALUE)
        CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
}

std::int64_t OwnFile::size()
{
    LARGE_INTEGER size;
    return GetFileSizeEx(h_, &size) ? size.QuadPart : -1;
}

std::int64_t OwnFile::readAt(std::int64_t pos, void* buf, std::int64_t n)
{
    LARGE_INTEGER at;
    at.QuadPart = pos;
    if (!SetFilePointerEx(h_, at, nullptr, FILE_BEGIN))
        return -1;
    std::int64_t done = 0;
    while (done < n) {
        const std::int64_t left = n - done;
        // ReadFile takes a DWORD count, so each call asks for at most 0x10000000 bytes; 600 MiB
        // left, for example, is read as 256, 256 and 88 MiB.
        const DWORD want = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(h_, static_cast<char*>(buf) + done, want, &got, nullptr))
            return -1;
        // Zero bytes read means the end of the file, so the count returned may be smaller than n;
        // -1 is returned only for a failed seek or read.
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

payload::Source* WindowsSystem::openOwnFile(Str& error) { return ownFile_.open(error) ? &ownFile_ : nullptr; }

void WindowsSystem::closeOwnFile() { ownFile_.close(); }

StubRun::Folder WindowsSystem::createFolder(const Str& path, Str& error)
{
    WStr wide;
    if (!wide.assign(path, true)) {
        error = invalidText(path);
        return Folder::Failed;
    }
    if (CreateDirectoryW(wide.get(), nullptr))
        return Folder::Created;
    const DWORD code = GetLastError();
    // Both codes count as an existing entry, so a second call on the same path reports Exists.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return Folder::Exists;
    error = fileError("Unable to create folder", path, code);
    return Folder::Failed;
}

// The entry's own name, as the folder lists it, whichever of its names reached it.
bool WindowsSystem::findEntry(const Str& path, Str& name, bool& folder)
{
    WStr wide;
    if (!wide.assign(path, true))
        return false;
    WIN32_FIND_DATAW found;
    // The first search result describes the entry; the handle is closed at once because no further
    // result is read.
    const HANDLE h = FindFirstFileW(wide.get(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindClose(h);
    name = toUtf8(found.cFileName, static_cast<std::size_t>(MAX_PATH));
    folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

void WindowsSystem::removeFolder(const Str& path)
{
    WStr wide;
    if (wide.assign(path, true))
        RemoveDirectoryW(wide.get()); // fails, as it should, when anything is in it
}

bool WindowsSystem::fileExists(const Str& path)
{
    WStr wide;
    if (!wide.assign(path, true))
        return false;
    const DWORD attributes = GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsSystem::createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error)
{
    exists = false;
    WStr wide;
    // Paths of MAX_PATH units or more get the long form, so they can still be created.
    if (!longPathForm(path, wide)) {
        error = invalidText(path);
        return false;
    }
    // CREATE_NEW fails when anything already has the name, and share mode 0 keeps other openers
    // out while the file is written.
    out_ = CreateFileW(wide.get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_ == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Besides the two codes, an entry whose attributes can still be read, for instance when
        // access is refused, also counts as existing.
        exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
                 GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
        error = fileError("Unable to create file", shownAs, code);
        return false;
    }
    outPath_ = shownAs;
    return true;
}

bool WindowsSystem::writeFile(const void* data, std::size_t n, Str& error)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(out_, p, want, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            // A call that writes nothing and sets no error code is reported as a full disk, so the
            // loop cannot spin forever.
            error = fileError("Unable to write to file", outPath_, code ? code : ERROR_DISK_FULL);
            return false;
        }
        p += written;
        n -= written;
    }
    return true;
}

bool WindowsSystem::closeFile(Str& error)
{
    bool ok = true;
    // A failed close is reported with the write message. out_ is cleared either way, so a second
    // call does nothing.
    if (out_ != INVALID_HANDLE_VALUE && !CloseHandle(out_)) {
        error = fileError("Unable to write to file", outPath_, GetLastError());
        ok = false;
    }
    out_ = INVALID_HANDLE_VALUE;
    return ok;
}

bool WindowsSystem::renameFile(const Str& from, const Str& to, bool replace, bool& exists, Str& error)
{
    exists = false;
    WStr wFrom, wTo;
    // Only the source, the temporary, gets the long form; the target is converted as it stands.
    if (!longPathForm(from, wFrom) || !wTo.assign(to, true)) {
        error = invalidText(to);
        return false;
    }
    if (MoveFileExW(wFrom.get(), wTo.get(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return true;
    const DWORD code = GetLastError();
    exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    error = fileError("Unable to create file", to, code);
    return false;
}

void WindowsSystem::deleteFile(const Str& path)
{
    WStr wide;
    if (longPathForm(path, wide))
        DeleteFileW(wide.get());
}

std::uint64_t WindowsSystem::tickCount() { return GetTickCount64(); }

bool WindowsSystem::specialFolderPath(int csidl, Str& path, Str& reason)
{
    HRESULT hr = S_OK;
    path = GetSpecialFolderPath(csidl, &hr);
    if (!path.empty())
        return true;
    // S_FALSE: the folder is known but does not exist for this user.
    reason = hr == S_FALSE ? Str("the folder does not exist") : hresultReason(hr);
    return false;
}

bool WindowsSystem::shellLinkCall(LinkCall call, const Str& text, Str& reason)
{
    WStr wide;
    if (!wide.assign(text, true)) {
        reason = invalidText(text);
        return false;
    }
    HRESULT hr = E_POINTER; // a call on an interface that was never obtained
    // Each step needs an interface from an earlier one: both queries need Create, the three
    // setters need QueryShellLink, and Save needs QueryPersistFile. A step whose interface is
    // missing fails with E_POINTER.
    switch (call) {
    case LinkCall::Create:
        hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&linkObject_));
        break;
    case LinkCall::QueryShellLink:
        if (linkObject_)
            hr = linkObject_->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&shellLink_));
        break;
    case LinkCall::SetPath:
        if (shellLink_)
            hr = shellLink_->SetPath(wide.get());
        break;
    case LinkCall::SetDescription:
        if (shellLink_)
            hr = shellLink_->SetDescription(wide.get());
        break;
    case LinkCall::SetWorkingDirectory:
        if (shellLink_)
            hr = shellLink_->SetWorkingDirectory(wide.get());
        break;
    case LinkCall::QueryPersistFile:
        if (linkObject_)
            hr = linkObject_->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persistFile_));
        break;
    case LinkCall::Save:
        if (persistFile_)
            hr = persistFile_->Save(wide.get(), TRUE);
        break;
    }
    if (SUCCEEDED(hr))
        return true;
    reason = hresultReason(hr);
    return false;
}

void WindowsSystem::releaseShellLink()
{
    // Released in the reverse order they were obtained, and each pointer is nulled, so the next
    // link starts from none.
    release(persistFile_);
    release(shellLink_);
    release(linkObject_);
}

bool WindowsSystem::shellExecute(const Str& path, const Str& workingDir, Str& reason)
{
    WStr wPath, wDir;
    if (!wPath.assign(path, true) || !wDir.assign(workingDir, true)) {
        reason = invalidText(path);
        return false;
    }
    // Above 32 when the program was started; else the last error says why (the person declining
    // the elevation it asks for among the reasons).
    const HINSTANCE h = ShellExecuteW(nullptr, L"open", wPath.get(), nullptr, wDir.get(), SW_SHOWNORMAL);
    const auto started = reinterpret_cast<INT_PTR>(h);
    if (started > 32)
        return true;
    const DWORD code = GetLastError();
    // With no last error, the returned value itself is shown, such as "ShellExecuteW returned 2".
    reason = code ? systemReason(code) : Str("ShellExecuteW returned ").appendInt(static_cast<int>(started));
    return false;
}

} // namespace velmora::stub

#include "stub/unitstubs.h"

#include "stub/resource.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace velmora::stub {

namespace {

constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kTimer1Interval = 1000;
constexpr ULONGLONG kLogInterval = 100; // ms between two repaints of the log
constexpr UINT kRunMessage = WM_APP + 1; // the work of an activation, once the window is up
constexpr int kClientWidth = 400;        // at 96 dpi
constexpr int kClientHeight = 300;
const wchar_t kCaption[] = L"自解压程序";

// A NUL-terminated UTF-16 text on the heap.
class WStr {
public:
    WStr() = default;
    WStr(const WStr&) = delete;
    WStr& operator=(const WStr&) = delete;
    ~WStr() { std::free(p_); }

    // strict: refuse malformed UTF-8 instead of replacing it.
    bool assign(const char* s, std::size_t n, bool strict)
    {
        std::free(p_);
        p_ = nullptr;
        if (n > 0x3fffffff)
            return false;
        const int len = static_cast<int>(n);
        const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
        const int wlen = len ? MultiByteToWideChar(CP_UTF8, flags, s, len, nullptr, 0) : 0;
        if (len && !wlen)
            return false;
        p_ = static_cast<wchar_t*>(std::malloc((static_cast<std::size_t>(wlen) + 1) * sizeof(wchar_t)));
        if (!p_)
            outOfMemory();
        if (wlen)
            MultiByteToWideChar(CP_UTF8, flags, s, len, p_, wlen);
        p_[wlen] = L'\0';
        return true;
    }
    bool assign(const Str& s, bool strict) { return assign(s.data(), s.size(), strict); }

    // Takes a NUL-terminated malloc'ed text.
    void adopt(wchar_t* p)
    {
        std::free(p_);
        p_ = p;
    }

    const wchar_t* get() const { return p_ ? p_ : L""; }
    wchar_t* data() { return p_; }

private:
    wchar_t* p_ = nullptr;
};

// For display: malformed bytes become replacement characters.
struct Display : WStr {
    explicit Display(const Str& s) { assign(s, false); }
};

Str toUtf8(const wchar_t* w, int n)
{
    if (n <= 0)
        return Str();
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(len > 0 ? len : 1)));
    if (!buf)
        outOfMemory();
    WideCharToMultiByte(CP_UTF8, 0, w, n, buf, len, nullptr, nullptr);
    Str s(buf, static_cast<std::size_t>(len > 0 ? len : 0));
    std::free(buf);
    return s;
}

// A NUL-terminated buffer of at most max units, as UTF-8.
Str toUtf8(const wchar_t* w, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && w[n])
        ++n;
    return toUtf8(w, static_cast<int>(n));
}

Str systemReason(DWORD code)
{
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             512, nullptr);
    while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.'))
        --n;
    if (!n)
        return Str("system error ").appendInt(code);
    return toUtf8(buf, static_cast<int>(n));
}

// The UTF-16 form of a path for the file functions. A temporary's path is longer than that of
// a file with a shorter name, which may just fit below MAX_PATH: a temporary's path that does
// not fit is given in the long form.
bool longPathForm(const Str& path, WStr& out)
{
    if (!out.assign(path, true))
        return false;
    if (wcslen(out.get()) < MAX_PATH)
        return true;
    const DWORD n = GetFullPathNameW(out.get(), 0, nullptr, nullptr);
    const std::size_t room = 7; // for "\\?\UNC"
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
        start = full + 1 - room;
        std::memcpy(start, L"\\\\?\\UNC", room * sizeof(wchar_t));
    } else {
        start = full - 4;
        std::memcpy(start, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    std::memmove(buf, start, (wcslen(start) + 1) * sizeof(wchar_t));
    out.adopt(buf);
    return true;
}

Str fileError(const char* what, const Str& path, DWORD code)
{
    return Str(what) + " \"" + path + "\": " + systemReason(code);
}

Str invalidText(const Str& text) { return "Invalid UTF-8 text \"" + text + "\""; }

Str hresultError(const char* what, HRESULT hr)
{
    static const char digits[] = "0123456789ABCDEF";
    char hex[9];
    for (int i = 0; i < 8; ++i)
        hex[i] = digits[(static_cast<unsigned long>(hr) >> (28 - 4 * i)) & 0xF];
    hex[8] = '\0';
    return Str(what) + " (HRESULT 0x" + hex + ")";
}

template <class T>
void release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

Str GetSpecialFolderPath(int folder)
{
    wchar_t buf[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, folder, nullptr, 0, buf) != S_OK)
        return Str();
    return toUtf8(buf, static_cast<std::size_t>(MAX_PATH)) + "\\";
}

bool CreateShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error)
{
    WStr wLink, wTarget, wDescription, wDir;
    if (!wLink.assign(linkPath, true) || !wTarget.assign(target, true) || !wDescription.assign(description, true) ||
        !wDir.assign(folderPart(target), true)) {
        error = invalidText(linkPath);
        return false;
    }
    IUnknown* object = nullptr;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    bool ok = false;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
        error = hresultError("Unable to create the shell link object", hr);
    } else if (FAILED(hr = object->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link)))) {
        error = hresultError("The shell link object offers no IShellLinkW", hr);
    } else {
        link->SetPath(wTarget.get());
        link->SetDescription(wDescription.get());
        link->SetWorkingDirectory(wDir.get());
        if (FAILED(hr = object->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            error = hresultError("The shell link object offers no IPersistFile", hr);
        } else {
            file->Save(wLink.get(), TRUE);
            ok = true;
        }
    }
    release(file);
    release(link);
    release(object);
    return ok;
}

bool OwnFile::open(Str& error)
{
    constexpr DWORD kMax = 32768;
    auto* path = static_cast<wchar_t*>(std::malloc(kMax * sizeof(wchar_t)));
    if (!path)
        outOfMemory();
    const DWORD n = GetModuleFileNameW(nullptr, path, kMax);
    if (n == 0 || n >= kMax) {
        error = Str("Unable to find the program's own file: ") + systemReason(GetLastError());
        std::free(path);
        return false;
    }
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
        const DWORD want = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(h_, static_cast<char*>(buf) + done, want, &got, nullptr))
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool TStubForm::Create(HINSTANCE instance)
{
    return CreateDialogParamW(instance, L"TSTUBFORM", nullptr, dialogProc, reinterpret_cast<LPARAM>(this)) != nullptr;
}

INT_PTR CALLBACK TStubForm::dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto* form = reinterpret_cast<TStubForm*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
        form->hwnd_ = hwnd;
        form->initWindow();
        form->FormCreate();
        return FALSE; // no control takes the focus
    }
    auto* form = reinterpret_cast<TStubForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return form ? form->onMessage(msg, wParam, lParam) : FALSE;
}

INT_PTR TStubForm::onMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE)
            PostMessageW(hwnd_, kRunMessage, 0, 0);
        return FALSE;
    case kRunMessage:
        FormActivate();
        return TRUE;
    case WM_SIZE:
        MoveWindow(Memo1, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        updateScrollBars();
        return TRUE;
    case WM_TIMER:
        if (wParam == kTimer1) {
            KillTimer(hwnd_, kTimer1); // it ticks once
            Timer1Timer();
        }
        return TRUE;
    case WM_COMMAND:
        return TRUE; // Enter and Escape do nothing here
    case WM_CLOSE:
        Close();
        return TRUE;
    case WM_DESTROY:
        FormDestroy();
        PostQuitMessage(0);
        return TRUE;
    default:
        return FALSE;
    }
}

void TStubForm::initWindow()
{
    Memo1 = GetDlgItem(hwnd_, IDC_MEMO1);
    SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0); // no limit instead of 30,000 characters
    Button1 = GetDlgItem(hwnd_, IDC_BUTTON1);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG,
                 reinterpret_cast<LPARAM>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                     GetSystemMetrics(SM_CYICON), 0)));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0)));

    // 400 x 300 client pixels at 96 dpi, scaled to the screen, centred on it.
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    RECT r = {0, 0, MulDiv(kClientWidth, dpi, 96), MulDiv(kClientHeight, dpi, 96)};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE)));
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    SetWindowPos(hwnd_, HWND_TOPMOST, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                 w, h, SWP_NOACTIVATE);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
}

void TStubForm::FormCreate() { CoInitialize(nullptr); }

void TStubForm::FormActivate()
{
    if (started_)
        return;
    started_ = true;
    bringToFront();
    running_ = true;
    Str error;
    const bool ok = ExtractPayload(error);
    showLog(true);
    if (ok)
        SetTimer(hwnd_, kTimer1, kTimer1Interval, nullptr);
    else
        showMessage(error); // the run stops here; the window stays until the user closes it
    running_ = false;
    if (closeRequested_)
        DestroyWindow(hwnd_);
}

void TStubForm::Timer1Timer() { Close(); }

void TStubForm::FormDestroy() { CoUninitialize(); }

void TStubForm::Close()
{
    // Closing while a run is under way ends the program once the run returns.
    if (running_)
        closeRequested_ = true;
    else
        DestroyWindow(hwnd_);
}

payload::Source* TStubForm::openOwnFile(Str& error) { return ownFile_.open(error) ? &ownFile_ : nullptr; }

void TStubForm::closeOwnFile() { ownFile_.close(); }

// Lines are gathered and shown at most every kLogInterval: an edit control repaints and lays out
// its text on every change, which would otherwise cost far more than writing the files.
void TStubForm::appendLog(const Str& line)
{
    if (memoHasText_ || !pendingLog_.empty())
        pendingLog_ += "\r\n";
    pendingLog_ += line;
    showLog(false);
}

// Appends the gathered lines to the memo and repaints it; unless forced, only when the last
// time is kLogInterval ago.
void TStubForm::showLog(bool force)
{
    if (pendingLog_.empty())
        return;
    const ULONGLONG now = GetTickCount64();
    if (!force && now - logShownAt_ < kLogInterval)
        return;
    const Display text(pendingLog_);
    pendingLog_.clear();
    const int length = GetWindowTextLengthW(Memo1);
    SendMessageW(Memo1, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.get()));
    memoHasText_ = true;

    const HDC dc = GetDC(Memo1);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Memo1, WM_GETFONT, 0, 0)));
    for (const wchar_t* p = text.get(); *p;) {
        const wchar_t* q = p;
        while (*q && *q != L'\r')
            ++q;
        SIZE extent = {};
        GetTextExtentPoint32W(dc, p, static_cast<int>(q - p), &extent);
        if (extent.cx > widestLine_)
            widestLine_ = extent.cx;
        p = q;
        if (*p == L'\r')
            ++p;
        if (*p == L'\n')
            ++p;
    }
    SelectObject(dc, old);
    ReleaseDC(Memo1, dc);
    updateScrollBars();
    UpdateWindow(Memo1);
    logShownAt_ = GetTickCount64();
}

// Each scroll bar is shown only while the text does not fit in that direction.
void TStubForm::updateScrollBars()
{
    if (!Memo1)
        return;
    RECT client;
    GetClientRect(hwnd_, &client);
    const HDC dc = GetDC(Memo1);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Memo1, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(Memo1, dc);
    const int lines = GetWindowTextLengthW(Memo1) ? static_cast<int>(SendMessageW(Memo1, EM_GETLINECOUNT, 0, 0)) : 0;
    const int border = 2 * GetSystemMetrics(SM_CXEDGE) + 8;
    const bool vertical = lines * tm.tmHeight > client.bottom - border;
    const bool horizontal =
        widestLine_ > client.right - border - (vertical ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    ShowScrollBar(Memo1, SB_VERT, vertical);
    ShowScrollBar(Memo1, SB_HORZ, horizontal);
}

void TStubForm::showMessage(const Str& text)
{
    showLog(true);
    const Display wide(text);
    MessageBoxW(hwnd_, wide.get(), kCaption, MB_OK);
}

void TStubForm::bringToFront()
{
    SetForegroundWindow(hwnd_);
    BringWindowToTop(hwnd_);
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void TStubForm::processMessages()
{
    showLog(false);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (!IsDialogMessageW(hwnd_, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

Str TStubForm::browseForFolder(const Str& title)
{
    showLog(true);
    WStr wTitle;
    wTitle.assign(title, false);
    BROWSEINFOW info = {};
    info.hwndOwner = hwnd_;
    info.lpszTitle = wTitle.get();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE; // 0x41
    Str path;
    if (PIDLIST_ABSOLUTE items = SHBrowseForFolderW(&info)) {
        wchar_t buf[MAX_PATH] = {};
        if (SHGetPathFromIDListW(items, buf))
            path = toUtf8(buf, static_cast<std::size_t>(MAX_PATH));
        IMalloc* malloc = nullptr;
        if (SUCCEEDED(SHGetMalloc(&malloc))) {
            malloc->Free(items);
            malloc->Release();
        }
    }
    return path;
}

void TStubForm::forceDirectories(const Str& dir)
{
    WStr wide;
    if (!wide.assign(dir, true))
        return;
    wchar_t* buf = wide.data();
    const DWORD attributes = GetFileAttributesW(buf);
    if (!*buf || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return;
    // Every prefix that ends before a separator, from the outermost; existing ones just fail.
    for (wchar_t* q = buf + 1; *q; ++q) {
        if (*q != L'\\' && *q != L'/')
            continue;
        const wchar_t saved = *q;
        *q = L'\0';
        CreateDirectoryW(buf, nullptr);
        *q = saved;
    }
    CreateDirectoryW(buf, nullptr);
}

bool TStubForm::fileExists(const Str& path)
{
    WStr wide;
    if (!wide.assign(path, true))
        return false;
    const DWORD attributes = GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool TStubForm::createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error)
{
    exists = false;
    WStr wide;
    if (!longPathForm(path, wide)) {
        error = invalidText(path);
        return false;
    }
    out_ = CreateFileW(wide.get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out_ == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
                 GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
        error = fileError("Unable to create file", shownAs, code);
        return false;
    }
    outPath_ = shownAs;
    return true;
}

bool TStubForm::writeFile(const void* data, std::size_t n, Str& error)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(out_, p, want, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            error = fileError("Unable to write to file", outPath_, code ? code : ERROR_DISK_FULL);
            return false;
        }
        p += written;
        n -= written;
    }
    return true;
}

void TStubForm::closeFile()
{
    if (out_ != INVALID_HANDLE_VALUE)
        CloseHandle(out_);
    out_ = INVALID_HANDLE_VALUE;
}

bool TStubForm::replaceFile(const Str& from, const Str& to, Str& error)
{
    WStr wFrom, wTo;
    if (!longPathForm(from, wFrom) || !wTo.assign(to, true)) {
        error = invalidText(to);
        return false;
    }
    if (MoveFileExW(wFrom.get(), wTo.get(), MOVEFILE_REPLACE_EXISTING))
        return true;
    error = fileError("Unable to create file", to, GetLastError());
    return false;
}

void TStubForm::deleteFile(const Str& path)
{
    WStr wide;
    if (longPathForm(path, wide))
        DeleteFileW(wide.get());
}

std::uint64_t TStubForm::tickCount() { return GetTickCount64(); }

Str TStubForm::specialFolderPath(int csidl) { return GetSpecialFolderPath(csidl); }

bool TStubForm::createShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error)
{
    return CreateShellLink(linkPath, target, description, error);
}

void TStubForm::shellExecute(const Str& path, const Str& workingDir)
{
    WStr wPath, wDir;
    if (!wPath.assign(path, true) || !wDir.assign(workingDir, true))
        return;
    ShellExecuteW(nullptr, L"open", wPath.get(), nullptr, wDir.get(), SW_SHOWNORMAL);
}

[[noreturn]] void outOfMemory()
{
    MessageBoxW(nullptr, L"Out of memory", kCaption, MB_OK | MB_ICONERROR);
    ExitProcess(1);
}

} // namespace velmora::stub

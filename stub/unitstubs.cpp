/*
 * Runs the stub inside a modeless dialog. Create passes the form's pointer, which WM_INITDIALOG
 * stores in the window so that onMessage receives every later message. Activation posts
 * kRunMessage, and FormActivate runs ExtractPayload once: on success the window closes a second
 * later, on failure the error is shown and the window waits. Close during the run only sets
 * closeRequested_, which is acted on when the run returns; WM_DESTROY ends COM and posts the exit
 * code. Log lines gather in pendingLog_ and reach the memo through showLog.
 */
#include "stub/unitstubs.h"

#include "stub/WinText.h"
#include "stub/resource.h"

#include <shlobj.h>

namespace velmora::stub {

namespace {

constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kTimer1Interval = 1000;
constexpr ULONGLONG kLogInterval = 100; // ms between two repaints of the log
constexpr UINT kRunMessage = WM_APP + 1; // the work of an activation, once the window is up
constexpr int kClientWidth = 400;        // at 96 dpi
constexpr int kClientHeight = 300;
const wchar_t kCaption[] = L"自解压程序";

} // namespace

bool TStubForm::Create(HINSTANCE instance)
{
    return CreateDialogParamW(instance, L"TSTUBFORM", nullptr, dialogProc, reinterpret_cast<LPARAM>(this)) != nullptr;
}

INT_PTR CALLBACK TStubForm::dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto* form = reinterpret_cast<TStubForm*>(lParam);
        // Messages that arrive before this point find no pointer and get default handling.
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
        // Every activation posts the message; started_ in FormActivate lets only the first one
        // start the run.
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
        PostQuitMessage(exitCode()); // the program's exit code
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
    // For example, at 144 dpi the client area is 600 x 450; AdjustWindowRectEx then adds the frame
    // and caption to get the window size.
    RECT r = {0, 0, MulDiv(kClientWidth, dpi, 96), MulDiv(kClientHeight, dpi, 96)};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE)));
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    SetWindowPos(hwnd_, HWND_TOPMOST, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                 w, h, SWP_NOACTIVATE);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
}

// S_FALSE, meaning COM was already set up on this thread, also counts as success and also needs
// CoUninitialize.
void TStubForm::FormCreate() { comReady_ = SUCCEEDED(CoInitialize(nullptr)); }

void TStubForm::FormActivate()
{
    if (started_)
        return;
    // Set before the run because ExtractPayload pumps messages: a reactivation during the run
    // posts kRunMessage again, and that call must return above.
    started_ = true;
    bringToFront();
    running_ = true;
    Str error;
    const bool ok = ExtractPayload(error);
    // Forced so that the last lines show before the timer starts or the message box appears.
    showLog(true);
    if (ok)
        SetTimer(hwnd_, kTimer1, kTimer1Interval, nullptr);
    else
        showMessage(error); // the run stops here; the window stays until the user closes it
    running_ = false;
    // A close asked for during the run was put off until now.
    if (closeRequested_)
        DestroyWindow(hwnd_);
}

void TStubForm::Timer1Timer() { Close(); }

void TStubForm::FormDestroy()
{
    if (comReady_)
        CoUninitialize();
}

void TStubForm::Close()
{
    // Closing while a run is under way ends the program once the run returns.
    if (running_)
        closeRequested_ = true;
    else
        DestroyWindow(hwnd_);
}

// Lines are gathered and shown at most every kLogInterval: an edit control repaints and lays out
// its text on every change, which would otherwise cost far more than writing the files.
void TStubForm::appendLog(const Str& line)
{
    // A separator goes only between lines. Into an empty memo, "a" then "b" gather as "a\r\nb";
    // once the memo has text, the next line "c" gathers as "\r\nc" so it follows the shown text.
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
    // An empty selection at the end makes EM_REPLACESEL append, keeping the text already shown.
    SendMessageW(Memo1, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.get()));
    memoHasText_ = true;

    const HDC dc = GetDC(Memo1);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Memo1, WM_GETFONT, 0, 0)));
    // Each line of the new text is measured in the memo's font; a line ends at "\r", and the
    // "\r\n" after it is skipped.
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
    // Read after the repaint, so the interval counts from the end of this work.
    logShownAt_ = GetTickCount64();
}

// Each scroll bar is shown only while the text does not fit in that direction.
void TStubForm::updateScrollBars()
{
    // Without the memo there is nothing to lay out.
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
    // An empty memo counts as no lines, since EM_GETLINECOUNT reports one line for it.
    const int lines = GetWindowTextLengthW(Memo1) ? static_cast<int>(SendMessageW(Memo1, EM_GETLINECOUNT, 0, 0)) : 0;
    const int border = 2 * GetSystemMetrics(SM_CXEDGE) + 8;
    // For example, 20 lines of 16 pixels need 320 pixels; a client height below that plus the
    // border shows the vertical bar.
    const bool vertical = lines * tm.tmHeight > client.bottom - border;
    // A vertical bar narrows the room for text, so its width is taken off first.
    const bool horizontal =
        widestLine_ > client.right - border - (vertical ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    ShowScrollBar(Memo1, SB_VERT, vertical);
    ShowScrollBar(Memo1, SB_HORZ, horizontal);
}

void TStubForm::showMessage(const Str& text)
{
    // Pending lines are shown before the modal box holds up the updates.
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
        // WM_QUIT is posted again and the pumping stops, so the loop in wWinMain still sees it and
        // ends.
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
    // Non-strict: a malformed title is shown with replacement characters rather than refused.
    wTitle.assign(title, false);
    BROWSEINFOW info = {};
    info.hwndOwner = hwnd_;
    info.lpszTitle = wTitle.get();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE; // 0x41
    Str path;
    if (PIDLIST_ABSOLUTE items = SHBrowseForFolderW(&info)) {
        wchar_t buf[MAX_PATH] = {};
        // A selection with no file-system path leaves the result empty.
        if (SHGetPathFromIDListW(items, buf))
            path = toUtf8(buf, static_cast<std::size_t>(MAX_PATH));
        IMalloc* malloc = nullptr;
        // The ID list comes from the shell and is freed through the shell's allocator.
        if (SUCCEEDED(SHGetMalloc(&malloc))) {
            malloc->Free(items);
            malloc->Release();
        }
    }
    return path;
}

[[noreturn]] void outOfMemory()
{
    // A free function has no window at hand, so the box has no owner; ExitProcess then ends the
    // program without returning.
    MessageBoxW(nullptr, L"Out of memory", kCaption, MB_OK | MB_ICONERROR);
    ExitProcess(1);
}

} // namespace velmora::stub

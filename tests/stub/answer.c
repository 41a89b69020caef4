/* Run beside the stub under test: waits for the stub's first dialog (a message box, or the folder
 * dialog), writes the dialog's text and the text of the stub's log (UTF-8, "\r\n" between lines)
 * to the file named by its first argument, as TEXT, a line "----", then the log, and presses OK.
 * With a second argument "close" it then closes the stub's window too; with "cancel" it presses
 * Cancel instead of OK. Exits with 1 when no dialog came within 85 s (the stub's run has 90).
 * "answer.exe short PATH FILE" writes the short (8.3) form of PATH to FILE instead. */
#include <windows.h>

#include <stdlib.h>
#include <string.h>

static const wchar_t kCaption[] = L"\u81ea\u89e3\u538b\u7a0b\u5e8f"; /* 自解压程序 */

struct Found {
    HWND box, main;
};

static BOOL CALLBACK findMain(HWND w, LPARAM param)
{
    struct Found* found = (struct Found*)param;
    wchar_t title[64];
    if (GetWindowTextW(w, title, 64) && lstrcmpW(title, kCaption) == 0 && !GetWindow(w, GW_OWNER))
        found->main = w;
    return TRUE;
}

/* A dialog that the stub's window owns, whatever its caption. */
static BOOL CALLBACK findDialog(HWND w, LPARAM param)
{
    struct Found* found = (struct Found*)param;
    wchar_t cls[16];
    if (found->main && GetWindow(w, GW_OWNER) == found->main && IsWindowVisible(w) && GetClassNameW(w, cls, 16) &&
        lstrcmpW(cls, L"#32770") == 0)
        found->box = w;
    return TRUE;
}

/* The longest static text of the box is its message. */
static BOOL CALLBACK findText(HWND w, LPARAM param)
{
    HWND* best = (HWND*)param;
    wchar_t cls[16];
    if (GetClassNameW(w, cls, 16) && lstrcmpiW(cls, L"Static") == 0 &&
        (!*best || GetWindowTextLengthW(w) > GetWindowTextLengthW(*best)))
        *best = w;
    return TRUE;
}

/* The window's text through WM_GETTEXT, which also reaches another process's edit control. */
static wchar_t* textOf(HWND w)
{
    const LRESULT n = w ? SendMessageW(w, WM_GETTEXTLENGTH, 0, 0) : 0;
    wchar_t* text = calloc((size_t)n + 1, sizeof(wchar_t));
    if (n > 0)
        SendMessageW(w, WM_GETTEXT, (WPARAM)n + 1, (LPARAM)text);
    return text;
}

static void writeUtf8(HANDLE file, const wchar_t* text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* utf8 = malloc((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, n, NULL, NULL);
    DWORD written;
    WriteFile(file, utf8, (DWORD)(n - 1), &written, NULL);
    free(utf8);
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return 2;
    if (argc == 4 && lstrcmpW(argv[1], L"short") == 0) {
        wchar_t path[MAX_PATH];
        if (!GetShortPathNameW(argv[2], path, MAX_PATH))
            return 4;
        HANDLE file = CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE)
            return 3;
        writeUtf8(file, path);
        CloseHandle(file);
        return 0;
    }
    struct Found found = {NULL, NULL};
    for (int tries = 0; tries < 4250 && !found.box; ++tries) {
        Sleep(20);
        found.box = found.main = NULL;
        EnumWindows(findMain, (LPARAM)&found);
        EnumWindows(findDialog, (LPARAM)&found);
    }
    if (!found.box)
        return 1;
    HWND text = NULL;
    EnumChildWindows(found.box, findText, (LPARAM)&text);
    wchar_t* boxText = textOf(text);
    wchar_t* log = textOf(found.main ? FindWindowExW(found.main, NULL, L"Edit", NULL) : NULL);
    HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    writeUtf8(file, boxText);
    writeUtf8(file, L"\n----\n");
    writeUtf8(file, log);
    CloseHandle(file);
    const int cancel = argc > 2 && lstrcmpW(argv[2], L"cancel") == 0;
    PostMessageW(found.box, WM_COMMAND, MAKEWPARAM(cancel ? IDCANCEL : IDOK, BN_CLICKED), 0);
    if (argc > 2 && lstrcmpW(argv[2], L"close") == 0) {
        Sleep(300);
        PostMessageW(found.main, WM_CLOSE, 0, 0);
    }
    return 0;
}

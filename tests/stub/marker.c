/* Started by the stub under test: leaves its working directory in marker.txt there. */
#include <windows.h>

/* The program reports nothing but its working directory, so the tests that run it can tell in
   which folder the stub started it. */
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)instance, (void)previous, (void)commandLine, (void)show;
    wchar_t dir[MAX_PATH];
    char utf8[4 * MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
    /* Converting exactly n characters leaves out the terminating zero, so len counts only the
       path's bytes. The buffer of 4 * MAX_PATH holds the UTF-8 form of any MAX_PATH UTF-16 units. */
    const int len = WideCharToMultiByte(CP_UTF8, 0, dir, (int)n, utf8, sizeof utf8, NULL, NULL);
    /* A relative name, so the file lands in the directory that was just read. */
    HANDLE h = CreateFileW(L"marker.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written;
    WriteFile(h, utf8, (DWORD)len, &written, NULL);
    CloseHandle(h);
    return 0;
}

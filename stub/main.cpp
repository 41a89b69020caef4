// Start-up of the self-extracting stub: one window, then the message loop until it closes.
#include "stub/unitstubs.h"

namespace {

// Before anything else may load a DLL: only System32 is searched, so a DLL planted beside a
// downloaded installer is never loaded. Older systems without the call at least drop the
// current directory from the search.
void restrictDllSearch()
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    void* fn = kernel ? reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")) : nullptr;
    if (!fn || !reinterpret_cast<SetDefaultDllDirectoriesFn>(fn)(LOAD_LIBRARY_SEARCH_SYSTEM32))
        SetDllDirectoryW(L"");
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    restrictDllSearch();
    velmora::stub::TStubForm StubForm;
    if (!StubForm.Create(instance))
        return 1;
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        if (!IsDialogMessageW(StubForm.handle(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return got == 0 ? static_cast<int>(msg.wParam) : 1; // WM_QUIT carries the run's exit code
}

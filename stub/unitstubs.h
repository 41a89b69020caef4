#pragma once
// The stub's window: its log, boxes and folder dialog. The work itself (ExtractPayload,
// CreateShortcuts) is StubRun's, shared with the native tests, on the Windows of WindowsSystem.
#include "stub/WindowsSystem.h"

#include <windows.h>

namespace velmora::stub {

class TStubForm : public WindowsSystem {
public:
    // Creates the window from the dialog template TSTUBFORM; it shows itself.
    bool Create(HINSTANCE instance);
    HWND handle() const { return hwnd_; }

    void FormCreate();
    void FormActivate();
    void Timer1Timer();
    void FormDestroy();
    void Close();

protected:
    void appendLog(const Str& line) override;
    void showMessage(const Str& text) override;
    void bringToFront() override;
    void processMessages() override;
    Str browseForFolder(const Str& title) override;

private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    INT_PTR onMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void initWindow();
    void updateScrollBars();
    void showLog(bool force);

    HWND hwnd_ = nullptr;
    HWND Memo1 = nullptr;
    HWND Button1 = nullptr; // hidden for the whole run
    bool started_ = false;  // the first activation has begun the run
    bool running_ = false;
    bool comReady_ = false; // CoInitialize succeeded, so CoUninitialize is owed
    bool closeRequested_ = false;
    int widestLine_ = 0; // pixels, for the memo's horizontal scroll bar
    Str pendingLog_;     // lines not yet in the memo, "\r\n" between them
    bool memoHasText_ = false;
    ULONGLONG logShownAt_ = 0;
};

} // namespace velmora::stub

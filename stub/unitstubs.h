#pragma once
// The stub's window and its Windows primitives. The work itself (ExtractPayload,
// CreateShortcuts) is StubRun's, shared with the native tests.
#include "stub/StubRun.h"

#include <windows.h>

namespace velmora::stub {

// The shell folder's path with "\" appended, or an empty text.
Str GetSpecialFolderPath(int folder);
// Writes a shortcut at linkPath to target (working directory: target's folder).
bool CreateShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error);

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

class TStubForm : public StubRun {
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
    payload::Source* openOwnFile(Str& error) override;
    void closeOwnFile() override;
    void appendLog(const Str& line) override;
    void showMessage(const Str& text) override;
    void bringToFront() override;
    void processMessages() override;
    Str browseForFolder(const Str& title) override;
    void forceDirectories(const Str& dir) override;
    bool fileExists(const Str& path) override;
    bool createNewFile(const Str& path, const Str& shownAs, bool& exists, Str& error) override;
    bool writeFile(const void* data, std::size_t n, Str& error) override;
    void closeFile() override;
    bool replaceFile(const Str& from, const Str& to, Str& error) override;
    void deleteFile(const Str& path) override;
    std::uint64_t tickCount() override;
    Str specialFolderPath(int csidl) override;
    bool createShellLink(const Str& linkPath, const Str& target, const Str& description, Str& error) override;
    void shellExecute(const Str& path, const Str& workingDir) override;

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
    bool closeRequested_ = false;
    int widestLine_ = 0; // pixels, for the memo's horizontal scroll bar
    Str pendingLog_;     // lines not yet in the memo, "\r\n" between them
    bool memoHasText_ = false;
    ULONGLONG logShownAt_ = 0;
    OwnFile ownFile_;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    Str outPath_;
};

} // namespace velmora::stub

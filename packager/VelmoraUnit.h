#pragma once
// The tool's one window: every control of both tabs, the field handlers and the Deb log.
// The build handlers and the settings file live in VelmoraDeb.cpp, VelmoraWin.cpp and
// VelmoraConfig.cpp.
#include "ui_VelmoraUnit.h"

#include "WinInstaller.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TVelmoraFrm : public QMainWindow, public Ui::TVelmoraFrm {
    Q_OBJECT

public:
    explicit TVelmoraFrm(QWidget* parent = nullptr);
    ~TVelmoraFrm() override;

    // Handlers, each bound to its control's signal through ui::Guarded.
    void FormCreate();
    void edtExecChange();
    void dirSourceChange();
    void edtIconChange();
    void edtRunExeChange();
    void btnBuildClick();        // VelmoraDeb.cpp
    void DirectoryEdit1Change(); // VelmoraWin.cpp
    void btnBuild1Click();       // VelmoraWin.cpp
    void MenuItem3Click();       // VelmoraConfig.cpp

    // One time-stamped line ("hh:mm:ss - " + msg) at the end of memLog, then pending events run.
    void AddLog(const QString& msg);

    void BuildWinInstaller();                          // VelmoraWin.cpp
    void SaveConfig(const QString& fileName, int kind); // VelmoraConfig.cpp
    void LoadConfig(const QString& fileName);           // VelmoraConfig.cpp

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend struct VelmoraFrmProbe; // lets the window tests read the private state

    // The builds' pump: pending events run, and once the window has been closed the build
    // stops there (BuildAbandoned): nothing is written, and the event loop, which closing the
    // last window ends, returns when the handler has unwound.
    void buildPump();
    void abandonIfClosed() const;
    bool closed_ = false;

    std::string FPackRoot; // the Windows tab's packing root, trailing "/" included (UTF-8)
    std::string FExecName; // file-name part of edtExec's text: the default package name (UTF-8)

    // The Windows tab's file search pumps events as it goes, so a newer text of DirectoryEdit1
    // runs its handler nested inside an older search; the older one sees the generation move
    // on and leaves the list, the root and the boxes to the newer one.
    using FileSearch = std::function<std::vector<std::string>(const std::string&, const velmora::win::KeepGoing&,
                                                              const velmora::SkipFn&)>;
    FileSearch searchFiles_ = &velmora::win::FindAllFiles;
    std::uint64_t searchGeneration_ = 0; // moves on at every text change of DirectoryEdit1
    int searchesRunning_ = 0;
    int searchPumpMs_ = 20; // longest run of the search between two pumps
    // Why the list of the current text is not complete; a build shows it instead of building.
    std::optional<std::string> searchError_;
};

// The application's main window, created once at start-up.
extern TVelmoraFrm* VelmoraFrm;

// Disables widgets and actions for its lifetime and gives each back the state it had.
class DisabledWhileAlive {
public:
    explicit DisabledWhileAlive(const QList<QObject*>& controls);
    ~DisabledWhileAlive();
    DisabledWhileAlive(const DisabledWhileAlive&) = delete;
    DisabledWhileAlive& operator=(const DisabledWhileAlive&) = delete;

private:
    std::vector<std::pair<QObject*, bool>> held_; // control, was it enabled before
};

// One build at a time: while a scope lives, both tabs' inputs, both build buttons and the
// menu are disabled, so nothing a build reads can change under it and no second build or
// settings load can start from the events it pumps. The controls come back enabled when the
// scope ends, by return or by exception. A scope opened while another lives changes nothing.
class BuildScope {
public:
    explicit BuildScope(TVelmoraFrm& window);
    ~BuildScope();
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

    static bool active();

private:
    std::optional<DisabledWhileAlive> disabled_; // only the outermost scope disables
};

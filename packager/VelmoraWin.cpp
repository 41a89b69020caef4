// The Windows tab: the file list of the chosen directory and the installer build.
#include "VelmoraUnit.h"

#include "StubImage.h"
#include "WinInstaller.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>

namespace path = velmora::path;

namespace {

// Items go into the list in pieces, with the search's pump between them.
constexpr int kItemsPerPiece = 4096;

// While a search runs no build starts: a build reads the list, which is not complete yet. Nor
// does a settings load, which would mix its texts with those of the load that began the search.
class SearchRunning {
public:
    SearchRunning(int& running, const QList<QObject*>& controls) : running_(running), disabled_(controls)
    {
        ++running_;
    }
    ~SearchRunning() { --running_; }
    SearchRunning(const SearchRunning&) = delete;
    SearchRunning& operator=(const SearchRunning&) = delete;

private:
    int& running_;
    DisabledWhileAlive disabled_;
};

} // namespace

void TVelmoraFrm::DirectoryEdit1Change()
{
    const std::uint64_t generation = ++searchGeneration_;
    searchError_.reset();
    const SearchRunning running(searchesRunning_, {btnBuild, btnBuild1, MenuItem3});
    // The first call pumps at once: keys typed meanwhile abandon this search before it walks.
    QElapsedTimer sincePump;
    const auto current = [&] { return generation == searchGeneration_; };
    const velmora::win::KeepGoing keepGoing = [&] {
        if (!sincePump.isValid() || sincePump.elapsed() >= searchPumpMs_) {
            QCoreApplication::processEvents();
            sincePump.start();
        }
        return current();
    };

    // A long list is emptied in pieces as well, from its end.
    for (int left = lbFiles->count(); left > 0; left = lbFiles->count()) {
        const int piece = std::min(left, kItemsPerPiece);
        lbFiles->model()->removeRows(left - piece, piece);
        if (left > piece && !keepGoing())
            return;
    }
    const std::string typed = velmora::ui::controlText(DirectoryEdit1).toStdString();
    FPackRoot = path::includeTrailingDelimiter(path::expand(typed));
    // Only a named, existing directory is searched: a half-typed path neither walks the
    // whole file system nor raises a box per keystroke.
    if (typed.empty() || FPackRoot == "/" || !path::directoryExists(FPackRoot))
        return;

    std::vector<std::string> found;
    QStringList skipped; // told in the log with the list they belong to, never for an abandoned one
    const velmora::SkipFn onSkip = [&](const std::string& p, velmora::SkipReason why) {
        skipped.append(QString::fromStdString(velmora::skipMessage(p, why)));
    };
    try {
        found = searchFiles_(FPackRoot, keepGoing, onSkip);
    } catch (const std::exception& e) {
        if (!current())
            return;
        lbFiles->clear();
        searchError_ = e.what();
        throw;
    }
    for (std::size_t at = 0; at < found.size(); at += kItemsPerPiece) {
        if (!(at == 0 ? current() : keepGoing()))
            return; // a newer text has its own list
        QStringList items;
        const std::size_t end = std::min(found.size(), at + std::size_t {kItemsPerPiece});
        items.reserve(static_cast<qsizetype>(end - at));
        for (std::size_t i = at; i < end; ++i)
            items.append(QString::fromStdString(found[i]));
        lbFiles->addItems(items);
    }
    if (!current())
        return;
    if (!skipped.isEmpty())
        Memo1->appendPlainText(skipped.join(u'\n'));
    if (lbFiles->count() == 0)
        velmora::ui::ShowMessage(this, QStringLiteral("所选目录中没有找到任何文件！"));
}

void TVelmoraFrm::btnBuild1Click() { BuildWinInstaller(); }

void TVelmoraFrm::BuildWinInstaller()
{
    if (BuildScope::active() || searchesRunning_ > 0)
        return; // a click that was already queued when a build or a search began
    // The list of a directory whose search failed is not what the user chose to pack.
    if (searchError_)
        throw velmora::Error(*searchError_);
    const QString output =
        velmora::ui::SaveFileDialog(nullptr, QStringLiteral("可执行文件|*.exe"), QStringLiteral("MyArchive.exe"));
    if (output.isEmpty())
        return;
    BuildScope scope(*this);

    velmora::win::InstallerSettings s;
    const QString runExe = velmora::ui::controlText(edtRunExe);
    s.programName = runExe.toStdString();
    s.desktopShortcut = cbDesktopShortcut->isChecked();
    s.startMenuShortcut = cbStartMenuShortcut->isChecked();
    s.runApp = cbRunApp->isChecked();
    s.shortcutName = velmora::ui::controlText(edtWinAppName).toStdString();
    s.targetDir = velmora::ui::controlText(edtTargetInstalldirName).toStdString();
    std::vector<std::string> files;
    velmora::namingOutOfMemory("待打包文件列表", [&] {
        files.reserve(static_cast<std::size_t>(lbFiles->count()));
        for (int i = 0; i < lbFiles->count(); ++i) {
            files.push_back(lbFiles->item(i)->text().toStdString());
            if ((i + 1) % kItemsPerPiece == 0)
                buildPump(); // the scope keeps the list as it is
        }
    });

    // Beside the tool as ever: named after the program's file, wherever it lies in the tree.
    SaveConfig(QString::fromStdString(path::fileName(s.programName)) + QStringLiteral(".kvt"), 2);
    velmora::win::WriteInstaller(
        output.toStdString(), velmora::win::embeddedStubImage(), s, files, FPackRoot,
        [this](const std::string& line) { Memo1->appendPlainText(QString::fromStdString(line)); },
        [this] { buildPump(); });
}

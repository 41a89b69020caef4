// The Windows tab: the file list of the chosen directory and the installer build.
#include "VelmoraUnit.h"

#include "StubImage.h"
#include "WinInstaller.h"
#include "platform/Paths.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include <QCoreApplication>
#include <QStringList>

namespace path = velmora::path;

void TVelmoraFrm::DirectoryEdit1Change()
{
    lbFiles->clear();
    const std::string typed = velmora::ui::controlText(DirectoryEdit1).toStdString();
    FPackRoot = path::includeTrailingDelimiter(path::expand(typed));
    // Only a named, existing directory is searched: a half-typed path neither walks the
    // whole file system nor raises a box per keystroke.
    if (typed.empty() || FPackRoot == "/" || !path::directoryExists(FPackRoot))
        return;
    QStringList items;
    for (const std::string& f : velmora::win::FindAllFiles(FPackRoot))
        items.append(QString::fromStdString(f));
    lbFiles->addItems(items);
    if (lbFiles->count() == 0)
        velmora::ui::ShowMessage(this, QStringLiteral("所选目录中没有找到任何文件！"));
}

void TVelmoraFrm::btnBuild1Click() { BuildWinInstaller(); }

void TVelmoraFrm::BuildWinInstaller()
{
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
    files.reserve(static_cast<std::size_t>(lbFiles->count()));
    for (int i = 0; i < lbFiles->count(); ++i)
        files.push_back(lbFiles->item(i)->text().toStdString());

    SaveConfig(runExe + QStringLiteral(".kvt"), 2);
    velmora::win::WriteInstaller(
        output.toStdString(), velmora::win::embeddedStubImage(), s, files, FPackRoot,
        [this](const std::string& line) { Memo1->appendPlainText(QString::fromStdString(line)); },
        [] { QCoreApplication::processEvents(); });
}

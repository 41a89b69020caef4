// Saving and loading the tabs' fields through the ".kvt" settings file.
#include "VelmoraUnit.h"

#include "SettingsFile.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include <QCheckBox>

#include <span>

namespace {

constexpr const char* kDebSection = "Linux配置";
constexpr const char* kWinSection = "Win配置";

// One entry of a section: its name in the file, its control, and how the value is kept.
struct ConfigEntry {
    const char* name;
    QWidget* (*control)(TVelmoraFrm&);
    bool boolean; // a check box's Checked; otherwise the control's text
};

// Both save and load walk these tables in their order; the load order drives the cascade of
// change handlers (executable, source directory, output name, icon, display name, ...).
const ConfigEntry kDebEntries[] = {
    {"执行文件", [](TVelmoraFrm& f) -> QWidget* { return f.edtExec; }, false},
    {"原目录", [](TVelmoraFrm& f) -> QWidget* { return f.dirSource; }, false},
    {"输出文件", [](TVelmoraFrm& f) -> QWidget* { return f.fileOutput; }, false},
    {"图标文件", [](TVelmoraFrm& f) -> QWidget* { return f.edtIcon; }, false},
    {"应用显示名", [](TVelmoraFrm& f) -> QWidget* { return f.edtAppName; }, false},
    {"类别", [](TVelmoraFrm& f) -> QWidget* { return f.cbcategory; }, false},
    {"安装目录", [](TVelmoraFrm& f) -> QWidget* { return f.cbinstalldir; }, false},
    {"版本", [](TVelmoraFrm& f) -> QWidget* { return f.edtVersion; }, false},
    {"架构", [](TVelmoraFrm& f) -> QWidget* { return f.edtArch; }, false},
    {"维护者", [](TVelmoraFrm& f) -> QWidget* { return f.edtMaintainer; }, false},
    {"描述", [](TVelmoraFrm& f) -> QWidget* { return f.memDesc; }, false},
};

const ConfigEntry kWinEntries[] = {
    {"待打包目录", [](TVelmoraFrm& f) -> QWidget* { return f.DirectoryEdit1; }, false},
    {"主程序名称", [](TVelmoraFrm& f) -> QWidget* { return f.edtRunExe; }, false},
    {"快捷方式名称", [](TVelmoraFrm& f) -> QWidget* { return f.edtWinAppName; }, false},
    {"安装目录", [](TVelmoraFrm& f) -> QWidget* { return f.edtTargetInstalldirName; }, false},
    {"创建桌面快捷方式", [](TVelmoraFrm& f) -> QWidget* { return f.cbDesktopShortcut; }, true},
    {"创建开始菜单快捷方式", [](TVelmoraFrm& f) -> QWidget* { return f.cbStartMenuShortcut; }, true},
    {"解压后运行主程序", [](TVelmoraFrm& f) -> QWidget* { return f.cbRunApp; }, true},
};

std::string utf8(const QString& s) { return s.toStdString(); }

std::span<const ConfigEntry> entriesOf(bool deb)
{
    return deb ? std::span<const ConfigEntry>(kDebEntries) : std::span<const ConfigEntry>(kWinEntries);
}

} // namespace

void TVelmoraFrm::SaveConfig(const QString& fileName, int kind)
{
    const bool deb = kind == 1;
    const char* section = deb ? kDebSection : kWinSection;
    velmora::SettingsFile ini(utf8(fileName));
    for (const ConfigEntry& e : entriesOf(deb)) {
        QWidget* w = e.control(*this);
        if (e.boolean)
            ini.writeBool(section, e.name, static_cast<QCheckBox*>(w)->isChecked());
        else
            ini.writeString(section, e.name, utf8(velmora::ui::controlText(w)));
    }
    ini.save([this] { buildPump(); }); // saved as a build starts, inside its scope
}

void TVelmoraFrm::LoadConfig(const QString& fileName)
{
    // The whole file is read here, before any control changes.
    const velmora::SettingsFile ini(utf8(fileName));
    const bool deb = PageControl1->currentWidget() == TabSheet1;
    const char* section = deb ? kDebSection : kWinSection;
    for (const ConfigEntry& e : entriesOf(deb)) {
        QWidget* w = e.control(*this);
        if (e.boolean)
            static_cast<QCheckBox*>(w)->setChecked(ini.readBool(section, e.name));
        else
            velmora::ui::setControlText(w, QString::fromStdString(ini.readString(section, e.name)));
    }
}

void TVelmoraFrm::MenuItem3Click()
{
    // Only an existing file: loading a mistyped name would empty every field of the tab.
    velmora::ui::FileDialogOptions options;
    options.fileMustExist = true;
    const QString fileName = velmora::ui::OpenFileDialog(this, QStringLiteral("*.kvt|*.kvt"), {}, options);
    if (!fileName.isEmpty())
        LoadConfig(fileName);
}

// The Deb tab's build button: the window reads its fields and hands them to the Qt-free builder.
#include "VelmoraUnit.h"

#include "DebBuild.h"
#include "DebPackage.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"

#include <exception>
#include <string>

namespace {

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

velmora::deb::DebFields debFields(TVelmoraFrm& w)
{
    using velmora::ui::controlText;
    velmora::deb::DebFields f;
    f.packageName = utf8(controlText(w.fileOutput));
    f.version = utf8(controlText(w.edtVersion));
    f.architecture = utf8(controlText(w.edtArch));
    f.maintainer = utf8(controlText(w.edtMaintainer));
    f.description = utf8(controlText(w.memDesc));
    f.installDir = utf8(controlText(w.cbinstalldir));
    f.appName = utf8(controlText(w.edtAppName));
    f.exec = utf8(controlText(w.edtExec));
    f.icon = utf8(controlText(w.edtIcon));
    f.category = utf8(controlText(w.cbcategory));
    return f;
}

} // namespace

void TVelmoraFrm::btnBuildClick()
{
    if (BuildScope::active())
        return; // a click that was already queued when a build began
    // Everything the build reads is taken here, and nothing can change it until the scope ends.
    const BuildScope scope(*this);
    memLog->clear();
    const velmora::deb::DebFields fields = debFields(*this);
    const std::string source = utf8(velmora::ui::controlText(dirSource));
    if (const auto refusal = velmora::deb::CheckDebInput(fields, source)) {
        velmora::ui::ShowMessage(this, qs(*refusal));
        return;
    }
    const std::string output = velmora::deb::DebOutputPath(source, fields.packageName);
    const std::string script = velmora::deb::PostInstScript(fields.installDir, fields.packageName);
    const std::string preinst = velmora::deb::PreInstScript(fields.installDir, fields.packageName);

    // Not guarded: a settings file that cannot be written stops the build before it starts.
    SaveConfig(qs(fields.exec) + QStringLiteral(".kvt"), 1);

    AddLog(QStringLiteral("开始原生打包..."));
    try {
        const auto log = [this](const std::string& line) {
            AddLog(qs(line));
            abandonIfClosed(); // a log line pumps as well
        };
        if (velmora::deb::BuildDeb(fields, source, output, script, preinst, log, [this] { buildPump(); })) {
            AddLog(QStringLiteral("打包成功！"));
            if (!closed_) // closed as the last line was shown: the package stands, no one to tell
                velmora::ui::ShowMessage(this, QStringLiteral("完成！"));
        }
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        AddLog(QStringLiteral("错误: ") + message);
        velmora::ui::ShowMessage(this, QStringLiteral("打包失败: ") + message);
    }
}

#include "VelmoraUnit.h"

#include "DebBuild.h"
#include "WinInstaller.h"
#include "platform/Paths.h"
#include "ui/ControlText.h"
#include "ui/Dialogs.h"
#include "ui/Startup.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTime>

#include <limits>

TVelmoraFrm* VelmoraFrm = nullptr;

using velmora::ui::Guarded;

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

} // namespace

TVelmoraFrm::TVelmoraFrm(QWidget* parent) : QMainWindow(parent)
{
    setupUi(this);

    // Fields hold values of any length (a QLineEdit cuts at 32,767 characters by default),
    // the ones inside the edits with a button and the editable drop-down included.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        field->setMaxLength(std::numeric_limits<int>::max());

    // The layout's client area is 489 x 648 at 96 dpi; the menu bar comes on top of it.
    resize(489, 648 + menuBar()->sizeHint().height());
    winId(); // the platform window, so its frame counts where the platform knows it already
    velmora::ui::placeOnScreen(*this);

    auto bind = [this](auto* sender, auto signal, void (TVelmoraFrm::*handler)()) {
        connect(sender, signal, this, [this, handler] { Guarded(this, [this, handler] { (this->*handler)(); }); });
    };
    bind(edtExec, &velmora::ui::FileNameEdit::textChanged, &TVelmoraFrm::edtExecChange);
    bind(dirSource, &velmora::ui::DirectoryEdit::textChanged, &TVelmoraFrm::dirSourceChange);
    bind(edtIcon, &velmora::ui::FileNameEdit::textChanged, &TVelmoraFrm::edtIconChange);
    bind(edtRunExe, &velmora::ui::FileNameEdit::textChanged, &TVelmoraFrm::edtRunExeChange);
    bind(DirectoryEdit1, &velmora::ui::DirectoryEdit::textChanged, &TVelmoraFrm::DirectoryEdit1Change);
    bind(btnBuild, &QPushButton::clicked, &TVelmoraFrm::btnBuildClick);
    bind(btnBuild1, &QPushButton::clicked, &TVelmoraFrm::btnBuild1Click);
    bind(MenuItem3, &QAction::triggered, &TVelmoraFrm::MenuItem3Click);

    Guarded(this, [this] { FormCreate(); });
}

TVelmoraFrm::~TVelmoraFrm() = default;

void TVelmoraFrm::closeEvent(QCloseEvent* event)
{
    // Closing the window ends the program: a search or a build under way is abandoned rather
    // than going on with nothing to show it.
    ++searchGeneration_;
    closed_ = true;
    QMainWindow::closeEvent(event);
}

void TVelmoraFrm::showEvent(QShowEvent* event)
{
    closed_ = false;
    QMainWindow::showEvent(event);
}

void TVelmoraFrm::buildPump()
{
    QCoreApplication::processEvents();
    abandonIfClosed();
}

void TVelmoraFrm::abandonIfClosed() const
{
    if (closed_)
        throw velmora::BuildAbandoned {};
}

void TVelmoraFrm::FormCreate()
{
    // The same start values as the headless harness.
    velmora::ui::setControlText(edtArch, QString::fromUtf8(velmora::deb::kDefaultArchitecture));
    velmora::ui::setControlText(edtVersion, QString::fromUtf8(velmora::deb::kDefaultVersion));
    velmora::ui::setControlText(edtMaintainer, QString::fromUtf8(velmora::deb::kDefaultMaintainer));
    velmora::ui::setControlText(memDesc, QString::fromUtf8(velmora::deb::kDefaultDescription));
}

void TVelmoraFrm::AddLog(const QString& msg)
{
    memLog->appendPlainText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" - ") + msg);
    QCoreApplication::processEvents();
}

void TVelmoraFrm::dirSourceChange()
{
    fileOutput->setText(qs(FExecName));
    if (velmora::path::directoryExists(utf8(dirSource->text())))
        edtIcon->setInitialDir(dirSource->text());
}

void TVelmoraFrm::edtExecChange()
{
    const std::string exec = utf8(edtExec->text());
    FExecName = velmora::path::fileName(exec);
    fileOutput->setText(qs(FExecName));
    edtAppName->setText(qs(velmora::path::fileName(exec)));
    dirSource->setText(qs(velmora::path::directory(exec))); // runs dirSourceChange when it changes
}

void TVelmoraFrm::edtIconChange()
{
    if (edtIcon->text().isEmpty())
        return;
    const std::string source = velmora::path::includeTrailingDelimiter(velmora::path::expand(utf8(dirSource->text())));
    const std::string icon = velmora::path::expand(utf8(edtIcon->fileName()));
    if (icon.starts_with(source))
        return;
    velmora::ui::ShowMessage(this, QStringLiteral("图标文件必须放在源目录中：") + dirSource->text());
    edtIcon->setText(QString()); // runs this handler again, which stops at once
    edtIcon->setInitialDir(dirSource->text());
}

void TVelmoraFrm::edtRunExeChange()
{
    // A program in a subfolder of the packed directory keeps its path there, so that its shortcut
    // and the run after extraction find it; any other text keeps its file name.
    const std::string kept = velmora::win::programFieldText(utf8(edtRunExe->text()), FPackRoot);
    edtRunExe->setText(qs(kept)); // nested run when it changes
    const std::string name = velmora::path::fileName(utf8(edtRunExe->text()));
    edtWinAppName->setText(qs(velmora::path::withoutExtension(name)));
}

// ---- BuildScope

namespace {
int buildDepth = 0;
}

DisabledWhileAlive::DisabledWhileAlive(const QList<QObject*>& controls)
{
    for (QObject* c : controls) {
        if (auto* widget = qobject_cast<QWidget*>(c)) {
            held_.emplace_back(c, widget->isEnabled());
            widget->setEnabled(false);
        } else if (auto* action = qobject_cast<QAction*>(c)) {
            held_.emplace_back(c, action->isEnabled());
            action->setEnabled(false);
        }
    }
}

DisabledWhileAlive::~DisabledWhileAlive()
{
    for (auto [c, was] : held_) {
        if (auto* widget = qobject_cast<QWidget*>(c))
            widget->setEnabled(was);
        else if (auto* action = qobject_cast<QAction*>(c))
            action->setEnabled(was);
    }
}

BuildScope::BuildScope(TVelmoraFrm& w)
{
    if (buildDepth++ > 0)
        return;
    disabled_.emplace(QList<QObject*> {
        w.edtExec, w.dirSource, w.fileOutput, w.edtIcon, w.edtAppName, w.cbcategory,
        w.cbinstalldir, w.edtVersion, w.edtArch, w.edtMaintainer, w.memDesc, w.btnBuild,
        w.DirectoryEdit1, w.edtRunExe, w.edtWinAppName, w.edtTargetInstalldirName,
        w.cbDesktopShortcut, w.cbStartMenuShortcut, w.cbRunApp, w.btnBuild1,
        w.MenuItem1->menuAction(), w.MenuItem3,
    });
}

BuildScope::~BuildScope()
{
    disabled_.reset();
    --buildDepth;
}

bool BuildScope::active() { return buildDepth > 0; }

// The edit-with-button controls and the text rule they share with the plain controls.
#include "WindowProbe.h"

#include "ui/ControlText.h"
#include "ui/DirectoryEdit.h"
#include "ui/FileNameEdit.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <stdexcept>

using namespace Qt::StringLiterals;
namespace seam = velmora::ui::seam;
using velmora::ui::DirectoryEdit;
using velmora::ui::FileNameEdit;

// Every test starts with file-dialog answers captured and the earlier requests drained.
class EditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam::setCapture(true);
        seam::takeFileRequests();
    }
    void TearDown() override { seam::setCapture(false); }
};

TEST_F(EditTest, TextChangedOnlyOnRealChange)
{
    FileNameEdit edit;
    QSignalSpy spy(&edit, &FileNameEdit::textChanged);
    edit.setText(u"/a/b"_s);
    // Setting the same text a second time emits nothing, so the count stays at 1.
    edit.setText(u"/a/b"_s);
    EXPECT_EQ(spy.count(), 1);

    QTest::keyClicks(edit.lineEdit(), u"cd"_s);
    // 1 from setText plus 2 key clicks gives 3.
    EXPECT_EQ(spy.count(), 3); // one per keystroke
    EXPECT_EQ(edit.fileName(), u"/a/bcd"_s);

    // A dialog choice is a change; choosing what is there already, or cancelling, is none.
    seam::queueFileAnswer(u"/chosen/file.deb"_s);
    seam::queueFileAnswer(u"/chosen/file.deb"_s);
    seam::queueFileAnswer(std::nullopt);
    edit.browse();
    edit.browse();
    edit.browse();
    // Of the three browses, only the first changes the text: 3 + 1 = 4.
    EXPECT_EQ(spy.count(), 4);
    EXPECT_EQ(edit.text(), u"/chosen/file.deb"_s);
    // The signal carries the new text as its argument.
    EXPECT_EQ(spy.last().at(0).toString(), u"/chosen/file.deb"_s);
}

TEST_F(EditTest, PlainControlsRunNothingOnEqualText)
{
    QLineEdit line;
    QPlainTextEdit memo;
    QSignalSpy lineSpy(&line, &QLineEdit::textChanged);
    QSignalSpy memoSpy(&memo, &QPlainTextEdit::textChanged);
    for (int i = 0; i < 2; ++i) {
        // The second pass sets identical text, so neither control emits again.
        velmora::ui::setControlText(&line, u"x"_s);
        velmora::ui::setControlText(&memo, u"line 1\nline 2"_s);
    }
    EXPECT_EQ(lineSpy.count(), 1);
    EXPECT_EQ(memoSpy.count(), 1);
    // The memo's line break comes back unchanged.
    EXPECT_EQ(velmora::ui::controlText(&memo), u"line 1\nline 2"_s);
}

TEST_F(EditTest, DialogStartsAtFieldPathWhenItsDirectoryExists)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path();
    struct Case {
        QString text, start;
    };
    // A path whose directory exists is passed as the start, whole; otherwise the dialog falls back
    // to the initial directory.
    const Case fileCases[] = {
        {dir + u"/app.deb"_s, dir + u"/app.deb"_s}, // need not exist itself
        {dir + u"/"_s, dir + u"/"_s},
        {u"/no/such/dir/app.deb"_s, u"/initial"_s},
        {u"app.deb"_s, u"/initial"_s}, // no directory part
        {QString(), u"/initial"_s},
    };
    FileNameEdit file;
    file.setInitialDir(u"/initial"_s);
    for (const Case& c : fileCases) {
        file.setText(c.text);
        file.browse();
        const auto asked = seam::takeFileRequests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, seam::DialogKind::Open);
        EXPECT_EQ(asked[0].startDir, c.start) << c.text.toStdString();
    }

    const Case dirCases[] = {
        {dir, dir},
        {dir + u"/missing"_s, u"/initial"_s},
        {QString(), u"/initial"_s},
    };
    DirectoryEdit directory;
    directory.setInitialDir(u"/initial"_s);
    for (const Case& c : dirCases) {
        directory.setText(c.text);
        // Cancelling leaves the field's text as it is, ready for the next case.
        seam::queueFileAnswer(std::nullopt);
        directory.browse();
        const auto asked = seam::takeFileRequests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, seam::DialogKind::Directory);
        EXPECT_EQ(asked[0].startDir, c.start) << c.text.toStdString();
    }
    seam::queueFileAnswer(dir);
    directory.browse();
    // A chosen directory becomes the field's directory().
    EXPECT_EQ(directory.directory(), dir);
}

TEST_F(WindowTest, BrowseDialogsOfTheWindow)
{
    struct Case {
        FileNameEdit* edit;
        QString filter;
        bool overwritePrompt, pathMustExist;
    };
    // The expected filter text and dialog options for each of the window's four file fields; the
    // icon is the only one without an overwrite prompt or a must-exist check.
    const Case cases[] = {
        {w->edtExec, QString(), true, true},
        {w->fileOutput, u"DEB Package|*.deb|All Files|*.*"_s, true, true},
        {w->edtIcon, u"图标文件|*.png;*.xpm;*.svg;*.ico|所有文件|*.*"_s, false, false},
        {w->edtRunExe, QString(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit->objectName().toStdString());
        // No answer is queued here; only the request is recorded and checked.
        c.edit->browse();
        const auto asked = seam::takeFileRequests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].filter, c.filter);
        EXPECT_EQ(asked[0].options.overwritePrompt, c.overwritePrompt);
        EXPECT_EQ(asked[0].options.pathMustExist, c.pathMustExist);
    }

    // A chosen file shows with its full path and runs the handler like typing does.
    seam::queueFileAnswer(u"/opt/src/bin/tool"_s);
    // The button goes through the same browse path. The handler takes "tool" as the output name
    // and the directory, with its trailing slash, as the source.
    w->edtExec->button()->click();
    EXPECT_EQ(w->edtExec->text(), u"/opt/src/bin/tool"_s);
    EXPECT_EQ(w->fileOutput->text(), u"tool"_s);
    EXPECT_EQ(w->dirSource->text(), u"/opt/src/bin/"_s);
}

TEST_F(EditTest, NestedHandlerErrorStopsTheOuterHandler)
{
    seam::takeMessages();
    FileNameEdit outer, inner;
    QLineEdit before, after;
    QObject::connect(&outer, &FileNameEdit::textChanged, [&] {
        // Guarded catches the exception raised inside it and shows its message. The inner
        // handler's error also ends this lambda, so after is never set.
        velmora::ui::Guarded(nullptr, [&] {
            before.setText(u"ran"_s);
            inner.setText(outer.text()); // inner's handler throws
            after.setText(u"ran"_s);
        });
    });
    QObject::connect(&inner, &FileNameEdit::textChanged, [&] {
        velmora::ui::Guarded(nullptr, [] { throw std::runtime_error("Unable to open file \"x\": No such file or directory"); });
    });

    // One key click runs outer's handler once.
    QTest::keyClicks(outer.lineEdit(), u"a"_s);
    EXPECT_EQ(seam::takeMessages(), QStringList{u"Unable to open file \"x\": No such file or directory"_s});
    EXPECT_EQ(inner.text(), u"a"_s); // what was assigned stays
    EXPECT_EQ(before.text(), u"ran"_s);
    EXPECT_EQ(after.text(), QString());

    // A handler that fails on its own shows its message just the same.
    inner.setText(u"b"_s);
    // The error is raised directly, not from a nested handler, and still produces exactly one box.
    EXPECT_EQ(seam::takeMessages().size(), 1);

    // One dispatched while a handler pumps events shows its message there; the pumping
    // handler goes on, and its next assignment is not hit by the other's exception.
    QStringList shownDuringPump;
    bool finished = false;
    velmora::ui::Guarded(nullptr, [&] {
        // The single-shot timer runs inside processEvents below; its own Guarded catches "pumped"
        // there.
        QTimer::singleShot(0, [] { velmora::ui::Guarded(nullptr, [] { throw std::runtime_error("pumped"); }); });
        QCoreApplication::processEvents();
        shownDuringPump = seam::takeMessages();
        // This assignment succeeds: the exception from the pumped timer did not carry over into
        // this handler.
        velmora::ui::setControlText(&before, u"after pump"_s);
        finished = true;
    });
    EXPECT_EQ(shownDuringPump, QStringList{u"pumped"_s});
    EXPECT_TRUE(finished);
    // No further box was queued once the pumping handler finished.
    EXPECT_TRUE(seam::takeMessages().isEmpty());
}

/*
 * Reads and assigns the text of the window's controls by testing the widget's type in turn. Any
 * other control throws std::logic_error naming it. An assignment that changes something goes
 * through assignText, so an exception from the control's change handler reaches the code that
 * assigned.
 */
#include "ui/ControlText.h"

#include "ui/ButtonEdit.h"
#include "ui/Dialogs.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <stdexcept>
#include <string>

namespace velmora::ui {

[[noreturn]] static void unsupported(QWidget* control)
{
    throw std::logic_error("no text for control " + control->objectName().toStdString());
}

int matchingItem(const QComboBox* combo, const QString& text)
{
    // The first case-insensitive match wins, so of two items differing only in case the earlier
    // one is chosen.
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemText(i).compare(text, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString controlText(QWidget* control)
{
    if (auto* e = qobject_cast<ButtonEdit*>(control))
        return e->text();
    if (auto* e = qobject_cast<QLineEdit*>(control))
        return e->text();
    if (auto* c = qobject_cast<QComboBox*>(control))
        return c->currentText();
    if (auto* m = qobject_cast<QPlainTextEdit*>(control))
        return m->toPlainText();
    unsupported(control);
}

void setControlText(QWidget* control, const QString& text)
{
    if (auto* e = qobject_cast<ButtonEdit*>(control)) {
        e->setText(text);
    } else if (auto* e = qobject_cast<QLineEdit*>(control)) {
        if (e->text() != text)
            assignText([&] { e->setText(text); });
    } else if (auto* c = qobject_cast<QComboBox*>(control)) {
        const int item = matchingItem(c, text);
        // A non-editable box is settled once its text matches. An editable one may show matching
        // typed text while another item stays selected, so its index is checked too.
        if (c->currentText() == text && (!c->isEditable() || c->currentIndex() == item))
            return;
        assignText([&] {
            // An index of -1 clears the selection, which leaves a non-editable box empty when no
            // item matches.
            c->setCurrentIndex(item);
            if (c->isEditable())
                c->setEditText(text); // keeps the letters as assigned
        });
    } else if (auto* m = qobject_cast<QPlainTextEdit*>(control)) {
        if (m->toPlainText() != text)
            assignText([&] { m->setPlainText(text); });
    } else {
        unsupported(control);
    }
}

} // namespace velmora::ui

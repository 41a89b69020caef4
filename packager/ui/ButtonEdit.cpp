/*
 * Lays out a line edit and a browse button in a margin-free row and forwards the edit's
 * textChanged as the widget's own. A click asks the subclass's runDialog for a path, and a
 * non-empty result goes through setText. setText skips equal text and assigns through assignText,
 * so an exception from a nested change handler reaches the caller.
 */
#include "ui/ButtonEdit.h"

#include "ui/Dialogs.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include <limits>

namespace velmora::ui {

ButtonEdit::ButtonEdit(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), button_(new QToolButton(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(edit_, 1);
    row->addWidget(button_);
    // QLineEdit's default limit of 32767 characters would cut a longer path.
    edit_->setMaxLength(std::numeric_limits<int>::max()); // a path of any length
    button_->setText(QStringLiteral("..."));
    button_->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(edit_);
    setSizePolicy(edit_->sizePolicy());

    // QLineEdit reports typing and real assignments only: an equal text emits nothing.
    connect(edit_, &QLineEdit::textChanged, this, &ButtonEdit::textChanged);
    connect(button_, &QToolButton::clicked, this, &ButtonEdit::browse);
}

QString ButtonEdit::text() const { return edit_->text(); }

void ButtonEdit::setText(const QString& text)
{
    if (edit_->text() != text)
        assignText([&] { edit_->setText(text); });
}

QString ButtonEdit::placeholderText() const { return edit_->placeholderText(); }

void ButtonEdit::setPlaceholderText(const QString& text) { edit_->setPlaceholderText(text); }

void ButtonEdit::browse()
{
    const QString chosen = runDialog();
    if (!chosen.isEmpty())
        setText(chosen);
}

} // namespace velmora::ui

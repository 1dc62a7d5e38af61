/*
 * Turns a spin box into a free text field whose arrows still step a number. Each text change
 * passes through the line edit's textChanged signal, and the showing_ flag separates code writes
 * from user edits there. Stepping parses the present text, so no separate number has to be kept in
 * step with it.
 */
#include "app/focus_spin_box.h"

#include "controls/focus_text.h"

#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace varnolde {

FocusSpinBox::FocusSpinBox(QWidget* parent)
    : QAbstractSpinBox(parent)
{
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    setKeyboardTracking(true);
    connect(lineEdit(), &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!showing_ && on_user_text)
            on_user_text(text);
    });
}

QString FocusSpinBox::text_value() const { return lineEdit()->text(); }

void FocusSpinBox::show_text(const QString& text)
{
    // Equal text is left alone, which keeps the cursor and selection.
    if (lineEdit()->text() == text)
        return;
    // setText emits textChanged before it returns, so the flag covers exactly this write.
    showing_ = true;
    lineEdit()->setText(text);
    showing_ = false;
}

// Even empty text is acceptable, so no keystroke is refused; the range binds only the arrows.
QValidator::State FocusSpinBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void FocusSpinBox::fixup(QString&) const { }

void FocusSpinBox::stepBy(int steps)
{
    const auto value = parse_focus_text(text_value().toStdString());
    if (!value)
        return;
    // The sum is made in long long so it cannot overflow an int. From 4998, ten steps up end at
    // 5000.
    const long long target
        = std::clamp<long long>(static_cast<long long>(*value) + steps, minimum, maximum);
    // Setting the line edit's text reports it as the user's change, as typing would.
    lineEdit()->setText(QString::number(target));
}

QAbstractSpinBox::StepEnabled FocusSpinBox::stepEnabled() const
{
    // A typed 6000 allows only the down arrow, and one step from it lands on 5000.
    const auto value = parse_focus_text(text_value().toStdString());
    if (!value)
        return StepNone;
    StepEnabled enabled = StepNone;
    if (*value < maximum)
        enabled |= StepUpEnabled;
    if (*value > minimum)
        enabled |= StepDownEnabled;
    return enabled;
}

QSize FocusSpinBox::sizeHint() const
{
    // Eight characters wide, plus the frame and the arrows.
    ensurePolished();
    const QFontMetrics metrics(font());
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const QSize content(
        metrics.horizontalAdvance(QLatin1Char('0')) * 8 + 4, lineEdit()->sizeHint().height());
    return style()->sizeFromContents(QStyle::CT_SpinBox, &option, content, this);
}

QSize FocusSpinBox::minimumSizeHint() const { return sizeHint(); }

}

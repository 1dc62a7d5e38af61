#include "camera/combo_text.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace varnolde {

QString combo_text(const QComboBox* combo)
{
    return combo->currentIndex() >= 0 ? combo->currentText() : combo->placeholderText();
}

void set_combo_text(QComboBox* combo, const QString& text)
{
    const QSignalBlocker blocker(combo);
    const int index = combo->findText(text, Qt::MatchExactly);
    combo->setPlaceholderText(index >= 0 ? QString() : text);
    combo->setCurrentIndex(index);
    // Assistive tools read a combo box's shown text as its accessible name; a placeholder is not
    // part of that, so it is given as the name while no entry is selected.
    combo->setAccessibleName(index >= 0 ? QString() : text);
}

void set_combo_items(QComboBox* combo, const QStringList& items)
{
    const QString shown = combo_text(combo);
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(items);
    set_combo_text(combo, shown);
}

}

#pragma once

#include <QString>
#include <QStringList>

class QComboBox;

namespace varnolde {

// A read-only combo box whose shown text may name no entry of its list: such a text is shown as
// the placeholder with no entry selected. Setting the list or the text never counts as a pick.
QString combo_text(const QComboBox* combo);
void set_combo_text(QComboBox* combo, const QString& text);
void set_combo_items(QComboBox* combo, const QStringList& items);

}

#pragma once

#include <QAbstractSpinBox>

#include <functional>

namespace varnolde {

// The focus box: takes any typed text (letters, "12.7", "-20", "1000"), while its arrows step the
// value read from the text by 1 within 0..5000. Every change of its text by the user, typed or
// stepped, is reported through `on_user_text`; `show_text` changes it from code without a report.
class FocusSpinBox : public QAbstractSpinBox {
public:
    static constexpr int minimum = 0;
    static constexpr int maximum = 5000;

    explicit FocusSpinBox(QWidget* parent = nullptr);

    QString text_value() const;
    void show_text(const QString& text);
    std::function<void(const QString&)> on_user_text;

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;

private:
    bool showing_ = false;
};

}

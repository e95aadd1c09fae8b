// Small helpers of the settings pages: labelled edits sized by the characters they admit, and
// the change of an integer edit.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QValidator>

#include "app/main_unit.h"
#include "platform/convert.h"

// The length limit of an edit as the operator meets it: typing or pasting cannot make the text
// longer than the limit, but a value shown from code stays whole (a QLineEdit's own maximum
// length would cut it, and the edit's change handler would then store the cut value).
class TTyping_Limit : public QValidator {
public:
    TTyping_Limit(int max_chars, QObject *parent) : QValidator(parent), max_chars_(max_chars) {}
    State validate(QString &text, int &) const override {
        return text.size() <= max_chars_ || text == shown_ ? Acceptable : Invalid;
    }
    // The text the refresh shows, accepted whatever its length, so that only a longer result of
    // typing is refused.
    void Set_Shown(const QString &text) { shown_ = text; }

private:
    int max_chars_;
    QString shown_;
};

// Shows a value in an edit made by Labeled_Edit: the whole text, however long.
inline void Show_Edit_Text(QLineEdit *edit, const QString &text) {
    if (auto *limit = dynamic_cast<TTyping_Limit *>(const_cast<QValidator *>(edit->validator())))
        limit->Set_Shown(text);
    edit->setText(text);
}

// An edit with its label as buddy (screen readers name the edit by it), admitting max_chars
// typed characters and wide enough to show them at the current font.
inline QLineEdit *Labeled_Edit(QWidget *parent, const QString &caption, int max_chars, QLabel **label_out = nullptr,
                               int shown_chars = 0) {
    auto *label = new QLabel(caption, parent);
    auto *edit = new QLineEdit(parent);
    edit->setValidator(new TTyping_Limit(max_chars, edit));
    label->setBuddy(edit);
    const int chars = shown_chars > 0 ? shown_chars : max_chars;
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QString(chars, QChar('0'))) + 16);
    if (label_out) *label_out = label;
    return edit;
}

// An integer edit's change: nothing is stored for an empty text; a text that is no integer raises
// the conversion error, so that nothing is stored and the check does not run for it.
template <typename Store> void Integer_Edit_Change(TMain_Form *form, QLineEdit *edit, Store store) {
    const QString text = edit->text();
    if (!text.isEmpty()) store(platform::Str_To_Int(text.toStdString()));
    form->Check_Settings_Changed();
}

// An editable box whose text is what its handler stores: Enter adds no item, and the text is not
// completed to an item behind the operator's back (the handler saw only what was typed).
inline void Typed_Text_Only(QComboBox *box) {
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setCompleter(nullptr);
}

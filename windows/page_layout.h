// Small helpers of the settings pages: labelled edits sized by the characters they admit, the
// change of an integer edit, and editable boxes that store what they show.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "platform/convert.h"
#include "platform/edit_limit.h"

// An edit with its label as buddy (screen readers name the edit by it), admitting max_chars
// typed characters and wide enough to show them at the current font.
inline QLineEdit *Labeled_Edit(QWidget *parent, const QString &caption, int max_chars, QLabel **label_out = nullptr,
                               int shown_chars = 0) {
    auto *label = new QLabel(caption, parent);
    auto *edit = new QLineEdit(parent);
    platform::Set_Edit_Limit(edit, max_chars);
    label->setBuddy(edit);
    const int chars = shown_chars > 0 ? shown_chars : max_chars;
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QString(chars, QChar('0'))) + 16);
    if (label_out) *label_out = label;
    return edit;
}

// An integer edit's change: nothing is stored for an empty text; a text that is no integer raises
// the conversion error, so that nothing is stored and the check does not run for it.
template <typename Page, typename Store> void Integer_Edit_Change(Page *page, QLineEdit *edit, Store store) {
    const QString text = edit->text();
    if (!text.isEmpty()) store(platform::Str_To_Int(text.toStdString()));
    emit page->Settings_Edited();
}

// An editable box whose text is what its handler stores: Enter adds no item, and the text is not
// completed to an item behind the operator's back (the handler saw only what was typed).
inline void Typed_Text_Only(QComboBox *box) {
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setCompleter(nullptr);
}

// The class library's edit length limit: it limits only what the operator types or pastes. A
// QLineEdit's maximum length also cuts a text set from code, and the edit's change handler would
// then store the cut value; so the limit is a validator here, and a text set from code through
// Set_Edit_Text stays whole.
#pragma once
#include <QLineEdit>
#include <QValidator>

namespace platform {

class TEdit_Limit : public QValidator {
public:
    TEdit_Limit(int max_chars, QObject *parent) : QValidator(parent), max_chars_(max_chars) {}
    State validate(QString &text, int &) const override {
        return text.size() <= max_chars_ || text == set_from_code_ ? Acceptable : Invalid;
    }
    // A longer text set from code is accepted as it is, so that only a longer result of typing is
    // refused (an edit holding a refused text would let every later key through).
    void Set_From_Code(const QString &text) { set_from_code_ = text; }

private:
    int max_chars_;
    QString set_from_code_;
};

// The edit admits at most max_chars typed characters.
inline void Set_Edit_Limit(QLineEdit *edit, int max_chars) { edit->setValidator(new TEdit_Limit(max_chars, edit)); }

// Sets an edit's text from code: the whole text, however long, raising the change event as any
// change of the text does.
inline void Set_Edit_Text(QLineEdit *edit, const QString &text) {
    if (auto *limit = dynamic_cast<TEdit_Limit *>(const_cast<QValidator *>(edit->validator())))
        limit->Set_From_Code(text);
    edit->setText(text);
}

} // namespace platform

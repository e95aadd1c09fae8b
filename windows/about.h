// The About window: the version line and the link to the maker's web page.
#pragma once
#include <QLabel>
#include <QTextEdit>
#include <QWidget>

// The maker's web page, shown as the link's caption and opened by it.
extern const char *const Maker_Web_Address;

class TForm_About : public QWidget {
    Q_OBJECT
public:
    explicit TForm_About(QWidget *parent = nullptr);
    QTextEdit *Memo_Info;
    QLabel *Label2;

    void FormShow();
    void Label2Click();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};

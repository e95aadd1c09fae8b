#include "windows/forms.h"

#include <QFile>
#include <QVBoxLayout>

#include "app/main_unit.h"

namespace {
QVBoxLayout *Fill_Layout(QWidget *w) {
    auto *l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    return l;
}
} // namespace

TForm_About::TForm_About(QWidget *parent) : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setWindowTitle("About");
    Memo_Info = new QPlainTextEdit(this);
    Memo_Info->setReadOnly(true);
    Memo_Info->setFrameShape(QFrame::NoFrame);
    Memo_Info->setGeometry(8, 8, 353, 57);
    Label2 = new QLabel(this);
    Label2->setGeometry(8, 72, 353, 17);
    Label2->setCursor(Qt::PointingHandCursor);
    setFixedSize(369, 100);
}

TForm_Log::TForm_Log(QWidget *parent) : QWidget(parent, Qt::Window) {
    setWindowTitle("System Log");
    Memo_Log = new QPlainTextEdit(this);
    Fill_Layout(this)->addWidget(Memo_Log);
    resize(690, 628);
}

TForm_Log_Test::TForm_Log_Test(QWidget *parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Data Log");
    Memo_Log_Test = new QPlainTextEdit(this);
    Memo_Log_Test->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo_Log_Test->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo_Log_Test->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Fill_Layout(this)->addWidget(Memo_Log_Test);
    resize(676, 473);
}

void TForm_Log::Reload_Log() {
    QFile f(QString::fromLocal8Bit(Log_File_Name.c_str()));
    if (!f.open(QIODevice::ReadOnly)) {
        Memo_Log->clear();
        return;
    }
    QByteArray bytes = f.readAll();
    bytes.replace("\r\n", "\n");
    Memo_Log->setPlainText(QString::fromLatin1(bytes));
    Memo_Log->moveCursor(QTextCursor::End);
}

void TForm_Log_Test::showEvent(QShowEvent *event) {
    Shown.store(true, std::memory_order_release);
    QWidget::showEvent(event);
}

void TForm_Log_Test::hideEvent(QHideEvent *event) {
    Shown.store(false, std::memory_order_release);
    QWidget::hideEvent(event);
}

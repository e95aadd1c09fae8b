/*
 * Builds two plain windows, each filled edge to edge by one table through a margin-free vertical
 * layout; the Object List also gets a hidden line edit on its grid and a one-second ping timer.
 */
#include "windows/forms.h"

#include <QVBoxLayout>

namespace {
QVBoxLayout *Fill_Layout(QWidget *w) {
    auto *l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    return l;
}
} // namespace

TForm_Events::TForm_Events(QWidget *parent) : QWidget(parent, Qt::Window) {
    setWindowTitle("Event List");
    StringGrid_Events = new QTableWidget(this);
    Fill_Layout(this)->addWidget(StringGrid_Events);
}

TForm_Latest_Events::TForm_Latest_Events(QWidget *parent) : QWidget(parent, Qt::Window), Timer_Ping_Update(this) {
    setWindowTitle("Object List");
    StringGrid_Latest_Events = new QTableWidget(this);
    Fill_Layout(this)->addWidget(StringGrid_Latest_Events);
    Edit_Tmr = new QLineEdit(StringGrid_Latest_Events);
    Edit_Tmr->hide();
    // Interval in milliseconds: one tick each second.
    Timer_Ping_Update.Set_Interval(1000);
}

#include "platform/page_control.h"

#include <QFontMetrics>
#include <QStyleOptionTab>
#include <QStylePainter>

namespace platform {

namespace {
// Room around an owner-drawn caption: the drawing starts 5 pixels in and 3 down.
constexpr int Caption_Left = 5, Caption_Right = 10, Caption_Top = 3, Caption_Bottom = 6;
} // namespace

void TOwner_Draw_Tab_Bar::paintEvent(QPaintEvent *) {
    QStylePainter p(this);
    auto draw_tab = [&](int i) {
        QStyleOptionTab opt;
        initStyleOption(&opt, i);
        opt.text.clear();
        p.drawControl(QStyle::CE_TabBarTabShape, opt);
        if (!OnDrawTab) return;
        p.save();
        p.setFont(font());
        OnDrawTab(p, i, tabRect(i), i == currentIndex());
        p.restore();
    };
    // The active tab last, so that its frame lies over its neighbours'.
    for (int i = 0; i < count(); ++i)
        if (i != currentIndex()) draw_tab(i);
    if (currentIndex() >= 0) draw_tab(currentIndex());
}

QSize TOwner_Draw_Tab_Bar::tabSizeHint(int index) const {
    QSize size = QTabBar::tabSizeHint(index);
    QFont bold = font();
    bold.setBold(true);
    QFontMetrics fm(bold);
    size.setWidth(std::max(size.width(), fm.horizontalAdvance(tabText(index)) + Caption_Left + Caption_Right));
    size.setHeight(std::max(size.height(), fm.height() + Caption_Top + Caption_Bottom));
    return size;
}

TPage_Control::TPage_Control(QWidget *parent) : QTabWidget(parent), bar_(new TOwner_Draw_Tab_Bar) {
    setTabBar(bar_);
}

} // namespace platform

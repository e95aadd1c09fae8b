// The two settings pages share the page control; at a desktop font wider than the one the window
// was laid out for, they get the room they need instead of cutting their captions.
#include "app/main_unit.h"

void TMain_Form::Fit_Settings_Pages() {
    const QRect old_pages = PageControl_Receiver->geometry();
    const QSize want = PageControl_Receiver->sizeHint();
    const int dw = std::max(0, want.width() - old_pages.width());
    const int dh = std::max(0, want.height() - old_pages.height());
    if (dw == 0 && dh == 0) return;

    QWidget *client = PageControl_Receiver->parentWidget();
    for (QObject *o : client->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || w == PageControl_Receiver || w->isWindow()) continue;
        QRect g = w->geometry();
        if (g.top() >= old_pages.bottom()) {
            // Below the pages (the log): down, and as wide as the pages when it was.
            g.translate(0, dh);
            if (g.width() == old_pages.width()) g.setWidth(g.width() + dw);
        } else if (g.left() > old_pages.left() + old_pages.width() / 2) {
            g.translate(dw, 0); // the row's right end (the Save button and its neighbour)
        }
        w->setGeometry(g);
    }
    PageControl_Receiver->resize(old_pages.width() + dw, old_pages.height() + dh);
    client->setFixedSize(client->width() + dw, client->height() + dh);
}

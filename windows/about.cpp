/*
 * Builds a fixed-size About dialog whose constructor places the text box and web-address label by
 * hand and sizes the window from the same margins. Each show that the program requests re-centres
 * the dialog on the main window and refills the box with the main window's title and version,
 * centred. Clicks on the label are caught by the event filter and open the address in the
 * desktop's browser.
 */
#include "windows/about.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTextBlock>
#include <QUrl>

#include "app/version.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

const char *const Maker_Web_Address = "https://www.ravex.example/korvel/";

namespace {
// The window width is 353 + 2 × 8 = 369, and the label sits 4 pixels below the text box.
constexpr int Info_Width = 353, Info_Height = 57, Margin = 8;
} // namespace

TForm_About::TForm_About(QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle("About");

    Memo_Info = new QTextEdit(this);
    Memo_Info->setReadOnly(true);
    Memo_Info->setFrameShape(QFrame::NoFrame);
    Memo_Info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo_Info->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The box's background takes the button colour, so the read-only text blends into the dialog.
    QPalette pal = Memo_Info->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button));
    Memo_Info->setPalette(pal);
    QFont bold = Memo_Info->font();
    bold.setBold(true);
    Memo_Info->setFont(bold);
    Memo_Info->setGeometry(Margin, Margin, Info_Width, Info_Height);

    Label2 = new QLabel(Maker_Web_Address, this);
    QFont underlined = Label2->font();
    underlined.setUnderline(true);
    Label2->setFont(underlined);
    Label2->setCursor(Qt::PointingHandCursor);
    Label2->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    const int label_height = Label2->sizeHint().height();
    Label2->setGeometry(Margin, Margin + Info_Height + 4, Info_Width, label_height);
    Label2->installEventFilter(this);

    new TWindow_Keys(this, true);
    // The height follows the stacked layout: with a label 17 high, 8 + 57 + 4 + 17 + 8 = 94.
    setFixedSize(Info_Width + 2 * Margin, Margin + Info_Height + 4 + label_height + Margin);
}

void TForm_About::FormShow() {
    Memo_Info->setPlainText(Main_Form->windowTitle() + " " + Version_Text + " (64-bit)");
    QTextCursor all(Memo_Info->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    all.mergeBlockFormat(centred);
}

void TForm_About::Label2Click() {
    // A desktop that cannot open the page is not reported.
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(Maker_Web_Address)));
}

void TForm_About::showEvent(QShowEvent *event) {
    // Spontaneous shows, such as restoring from minimised, keep the operator's position and the
    // current text.
    if (!event->spontaneous()) {
        Place_Inside_Area(this, [this] { Centre_On_Main_Window(this, Main_Form); });
        FormShow();
    }
    QWidget::showEvent(event);
}

bool TForm_About::eventFilter(QObject *watched, QEvent *event) {
    if (watched == Label2 && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // The release must land inside the label, so dragging off it cancels the click.
        if (mouse->button() == Qt::LeftButton && Label2->rect().contains(mouse->position().toPoint())) Label2Click();
    }
    // The event is passed on rather than consumed, so the label still gets it.
    return QWidget::eventFilter(watched, event);
}

#include "windows/com_settings.h"

#include <QShowEvent>
#include <algorithm>

#include "app/stores.h"
#include "platform/application.h"
#include "platform/convert.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

namespace {

// Positions measured at a small desktop font; the window grows by one factor, as far as its
// widest label needs, so that the arrangement stays and no caption is cut.
struct TPlaced_Label {
    const char *caption;
    int x, room; // left edge, and the room up to its edit
};
constexpr TPlaced_Label Labels[] = {
    {"Baud Rate :", 12, 60}, {"Data Bits :", 156, 52}, {"Stop Bits :", 156, 52}, {"Parity :", 156, 36},
    {"Flow Control :", 124, 68},
};

} // namespace

TForm_Com_Settings::TForm_Com_Settings(QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) {
    setWindowTitle("Serial Port Settings");

    const QFontMetrics fm = fontMetrics();
    double scale = 1.0;
    for (const TPlaced_Label &l : Labels)
        scale = std::max(scale, (fm.horizontalAdvance(l.caption) + 6) / static_cast<double>(l.room));
    scale = std::max(scale, fm.height() / 13.0);
    auto s = [scale](int v) { return static_cast<int>(v * scale + 0.5); };

    // A label stands left of its control, centred on the control's height.
    auto place_label = [&](QLabel *label, int x, QWidget *buddy) {
        label->setBuddy(buddy);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setGeometry(s(x), buddy->y(), buddy->x() - s(x), buddy->height());
    };
    auto fixed_edit = [&](const char *text, int x, int y, int w) {
        auto *e = new QLineEdit(text, this);
        e->setEnabled(false);
        e->setGeometry(s(x), s(y), s(w), s(21));
        return e;
    };

    ComboBox_COM_Baud = new QComboBox(this);
    ComboBox_COM_Baud->setEditable(true);
    // The typed rate is the stored rate: Enter adds no item and nothing completes the text.
    ComboBox_COM_Baud->setInsertPolicy(QComboBox::NoInsert);
    ComboBox_COM_Baud->setCompleter(nullptr);
    ComboBox_COM_Baud->setGeometry(s(72), s(23), s(65), s(21));
    Edit1 = fixed_edit("8", 208, 24, 33);
    Edit2 = fixed_edit("1", 208, 48, 33);
    Edit3 = fixed_edit("None", 192, 72, 49);
    Edit4 = fixed_edit("None", 192, 96, 49);
    Label3 = new QLabel(Labels[0].caption, this);
    place_label(Label3, 12, ComboBox_COM_Baud);
    Label1 = new QLabel(Labels[1].caption, this);
    place_label(Label1, 156, Edit1);
    Label2 = new QLabel(Labels[2].caption, this);
    place_label(Label2, 156, Edit2);
    Label4 = new QLabel(Labels[3].caption, this);
    place_label(Label4, 156, Edit3);
    Label5 = new QLabel(Labels[4].caption, this);
    place_label(Label5, 124, Edit4);
    Button1 = new QPushButton("OK", this);
    Button1->setGeometry(s(72), s(64), s(75), s(25));
    setTabOrder(ComboBox_COM_Baud, Button1);
    // Escape acts as Cancel (the window only hides: nothing is applied here), Return as OK.
    new TWindow_Keys(this, true, Button1);
    setFixedSize(s(254), s(132));

    connect(ComboBox_COM_Baud, &QComboBox::activated, this,
            [this] { platform::Run_Handler([this] { ComboBox_COM_BaudChange(); }); });
    connect(ComboBox_COM_Baud->lineEdit(), &QLineEdit::textEdited, this,
            [this] { platform::Run_Handler([this] { ComboBox_COM_BaudChange(); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TForm_Com_Settings::ComboBox_COM_BaudChange() {
    // An empty text is no integer either: the error shows and the rate stays.
    Settings.COM_Baud = static_cast<uint32_t>(platform::Str_To_Int(ComboBox_COM_Baud->currentText().toStdString()));
    if (Main_Form) Main_Form->Check_Settings_Changed();
}

void TForm_Com_Settings::Button1Click() { hide(); }

void TForm_Com_Settings::showEvent(QShowEvent *event) {
    if (!event->spontaneous() && Main_Form)
        Place_Inside_Area(this, [this] { Centre_On_Main_Window(this, Main_Form); });
    QWidget::showEvent(event);
}

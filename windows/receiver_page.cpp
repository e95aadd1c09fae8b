/*
 * Builds the receiver settings page and keeps its controls and Settings in step. Each control's
 * handler writes its value into Settings and then mostly triggers Refresh_Receiver, which rewrites
 * every control from Settings and enables or disables them by whether the port is open. The key
 * edit is the exception: the refresh sets its text under key_text_from_refresh_, so showing the
 * key never runs the key handler's store path. Each handler that writes Settings ends with
 * Settings_Edited, either directly or through the refresh, and the page refreshes itself each time
 * it is shown.
 */
#include "windows/receiver_page.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QProxyStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "app/stores.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "receiver/receiver_port.h"
#include "windows/key_entry.h"
#include "windows/page_layout.h"
#include "windows/show_watch.h"

namespace {

// The hidden key shows a "*" for each character, whatever the desktop's style would draw.
class TStar_Password_Style : public QProxyStyle {
public:
    // Returning '*' with a mask delay of 0 hides every typed character at once, with no brief
    // showing of the last one; all other hints go to the desktop's style.
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *result) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
        return QProxyStyle::styleHint(hint, option, widget, result);
    }
};

// The key edit's text as 8-bit text: one byte a character, so that positions in it are positions
// in the edit.
std::string Edit_Bytes(const QLineEdit *edit) {
    const QString text = edit->text();
    // The QString's UTF-16 units are passed as a view, and its size counts those units, which is
    // what the edit's cursor positions count too.
    return Key_Text_To_Ansi(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()),
                                                static_cast<size_t>(text.size())));
}

// The reverse of Edit_Bytes: 8-bit key text is turned back into UTF-16 for setText.
QString Key_Shown_Text(const std::string &bytes) {
    const std::u16string text = Key_Ansi_To_Text(bytes);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// Lays out the port, connection and extra groups in a left column, with the encryption group on
// the right taking the stretch, then wires each control to its handler; every widget is parented,
// so Qt deletes it with the page.
TReceiver_Page::TReceiver_Page(TReceiver_Port &receiver, QWidget *parent) : QWidget(parent), receiver_(receiver) {
    auto *page = new QHBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    auto *left = new QVBoxLayout;
    page->addLayout(left);

    auto *port_group = new QGroupBox("Receiver Port", this);
    auto *port_row = new QHBoxLayout(port_group);
    CheckBox_DC9_Port_Enable = new QCheckBox("Open", port_group);
    QLabel *port_label;
    // Five characters hold the largest port number, 65535.
    LabeledEdit_DC9_Port = Labeled_Edit(port_group, "Port: ", 5, &port_label);
    port_row->addWidget(CheckBox_DC9_Port_Enable);
    port_row->addSpacing(12);
    port_row->addWidget(port_label);
    port_row->addWidget(LabeledEdit_DC9_Port);
    port_row->addStretch();
    left->addWidget(port_group);

    auto *conn_group = new QGroupBox("Connection Settings", this);
    auto *conn_row = new QHBoxLayout(conn_group);
    QLabel *timeout_label;
    LabeledEdit_DC9_Conn_Timeout = Labeled_Edit(conn_group, "Connection Timeout: ", 3, &timeout_label);
    conn_row->addWidget(timeout_label);
    conn_row->addWidget(LabeledEdit_DC9_Conn_Timeout);
    conn_row->addWidget(new QLabel("sec.", conn_group));
    conn_row->addStretch();
    left->addWidget(conn_group);

    auto *extra_group = new QGroupBox("Additional Settings", this);
    auto *extra_row = new QHBoxLayout(extra_group);
    CheckBox_Time_Synch = new QCheckBox("Time Synchronization", extra_group);
    extra_row->addWidget(CheckBox_Time_Synch);
    extra_row->addStretch();
    left->addWidget(extra_group);
    left->addStretch();

    auto *aes_group = new QGroupBox("Encryption", this);
    auto *aes = new QGridLayout(aes_group);
    auto *modes = new QGridLayout;
    RadioButton_DC9_AES_Off = new QRadioButton("Off", aes_group);
    RadioButton_DC9_AES_128 = new QRadioButton("AES 128", aes_group);
    RadioButton_DC9_AES_192 = new QRadioButton("AES 192", aes_group);
    RadioButton_DC9_AES_256 = new QRadioButton("AES 256", aes_group);
    // The mode and the key format are two separate choices in one group box.
    auto *mode_buttons = new QButtonGroup(aes_group);
    // n counts the mode columns; after the loop n is 4, so the empty column 4 takes the stretch
    // and keeps the four buttons to the left.
    int n = 0;
    for (QRadioButton *r : {RadioButton_DC9_AES_Off, RadioButton_DC9_AES_128, RadioButton_DC9_AES_192,
                            RadioButton_DC9_AES_256}) {
        mode_buttons->addButton(r);
        modes->addWidget(r, 0, n++);
    }
    modes->setColumnStretch(n, 1);
    aes->addLayout(modes, 0, 0, 1, 2);

    QLabel *key_label;
    LabeledEdit_DC9_Encoding_Key = Labeled_Edit(aes_group, "Key: ", 64, &key_label);
    LabeledEdit_DC9_Encoding_Key->setEchoMode(QLineEdit::Password);
    // QWidget::setStyle does not take ownership, so the style is parented to the edit and is
    // deleted with it.
    auto *star_style = new TStar_Password_Style;
    star_style->setParent(LabeledEdit_DC9_Encoding_Key);
    LabeledEdit_DC9_Encoding_Key->setStyle(star_style);
    // The hidden key is bold; the Show handler turns bold off while the key is readable.
    QFont bold = LabeledEdit_DC9_Encoding_Key->font();
    bold.setBold(true);
    LabeledEdit_DC9_Encoding_Key->setFont(bold);
    // Room for the longest key, 64 hexadecimal digits, in the wider of its two fonts.
    const QFontMetrics bold_metrics(bold);
    int widest = 0;
    // Each hex digit and the star are measured one by one, so both the readable key and its stars
    // fit; if the widest were 9 px, the minimum width would be 64 * 9 + 16 = 592.
    for (QChar c : QString("0123456789abcdef*")) widest = std::max(widest, bold_metrics.horizontalAdvance(c));
    LabeledEdit_DC9_Encoding_Key->setMinimumWidth(64 * widest + 16);
    // Labeled_Edit fixed the width, and this lifts the upper bound again so the edit can grow with
    // its column beyond the minimum.
    LabeledEdit_DC9_Encoding_Key->setMaximumWidth(QWIDGETSIZE_MAX);
    aes->addWidget(key_label, 1, 0);
    aes->addWidget(LabeledEdit_DC9_Encoding_Key, 1, 1);

    auto *format_row = new QHBoxLayout;
    RadioButton_Aes_Key_Text = new QRadioButton("Text", aes_group);
    RadioButton_Aes_Key_Hex = new QRadioButton("Hex", aes_group);
    auto *format_buttons = new QButtonGroup(aes_group);
    format_buttons->addButton(RadioButton_Aes_Key_Text);
    format_buttons->addButton(RadioButton_Aes_Key_Hex);
    // The key format is not kept in Settings, so every new page starts by showing the key as text.
    RadioButton_Aes_Key_Text->setChecked(true);
    CheckBox_Show_AES_Password = new QCheckBox("Show", aes_group);
    format_row->addWidget(RadioButton_Aes_Key_Text);
    format_row->addWidget(RadioButton_Aes_Key_Hex);
    format_row->addStretch();
    format_row->addWidget(CheckBox_Show_AES_Password);
    aes->addWidget(new QLabel("Key Format:", aes_group), 2, 0);
    aes->addLayout(format_row, 2, 1);
    // An empty stretching row 3 keeps the three used rows at the top of the group.
    aes->setRowStretch(3, 1);
    page->addWidget(aes_group, 1);

    Refresh_Receiver = new QAction("Refresh_Receiver", this);
    connect(Refresh_Receiver, &QAction::triggered, this, [this] { Refresh_ReceiverExecute(); });
    // The watch is parented to the page, and every show event runs the refresh.
    new TShow_Watch(this, [this] { TabSheet1Show(); });

    connect(CheckBox_DC9_Port_Enable, &QCheckBox::toggled, this, [this] { CheckBox_DC9_Port_EnableClick(); });
    // The integer edits' handlers run inside platform::Run_Handler, because Integer_Edit_Change
    // lets a non-integer text raise the conversion error.
    connect(LabeledEdit_DC9_Port, &QLineEdit::textChanged, this,
            [this] { platform::Run_Handler([this] { LabeledEdit_DC9_PortChange(); }); });
    // The receiver's closing line names the port as shown here.
    connect(LabeledEdit_DC9_Port, &QLineEdit::textChanged, this, [this](const QString &text) {
        receiver_.Set_Shown_Port(platform::Utf8_To_Latin1(text.toStdString()));
    });
    connect(LabeledEdit_DC9_Conn_Timeout, &QLineEdit::textChanged, this,
            [this] { platform::Run_Handler([this] { LabeledEdit_DC9_Conn_TimeoutChange(); }); });
    connect(CheckBox_Time_Synch, &QCheckBox::toggled, this, [this] { CheckBox_Time_SynchClick(); });
    // Pairs each radio button with its member handler so that a single loop can connect all six.
    const std::pair<QRadioButton *, void (TReceiver_Page::*)()> radios[] = {
        {RadioButton_DC9_AES_Off, &TReceiver_Page::RadioButton_DC9_AES_OffClick},
        {RadioButton_DC9_AES_128, &TReceiver_Page::RadioButton_DC9_AES_128Click},
        {RadioButton_DC9_AES_192, &TReceiver_Page::RadioButton_DC9_AES_192Click},
        {RadioButton_DC9_AES_256, &TReceiver_Page::RadioButton_DC9_AES_256Click},
        {RadioButton_Aes_Key_Text, &TReceiver_Page::RadioButton_Aes_Key_TextClick},
        {RadioButton_Aes_Key_Hex, &TReceiver_Page::RadioButton_Aes_Key_HexClick},
    };
    for (const auto &[button, handler] : radios)
        connect(button, &QRadioButton::toggled, this, [this, handler](bool on) {
            // toggled fires both for the button turned off and for the button turned on, so only
            // the one turned on runs its handler; switching from 128 to 256 therefore runs one
            // handler, not two.
            if (on) (this->*handler)();
        });
    connect(LabeledEdit_DC9_Encoding_Key, &QLineEdit::textChanged, this, [this] { LabeledEdit_DC9_Encoding_KeyChange(); });
    connect(CheckBox_Show_AES_Password, &QCheckBox::toggled, this, [this] { CheckBox_Show_AES_PasswordClick(); });
}

void TReceiver_Page::TabSheet1Show() { Refresh_Receiver->trigger(); }

void TReceiver_Page::Refresh_ReceiverExecute() {
    // 1. Texts of the two numbers, written as signed values and whole, so that storing what they
    // show changes nothing.
    platform::Set_Edit_Text(LabeledEdit_DC9_Port, QString::number(static_cast<int32_t>(Settings.DC9_Port)));
    platform::Set_Edit_Text(LabeledEdit_DC9_Conn_Timeout, QString::number(static_cast<int32_t>(Settings.DC9_Conn_Timeout)));

    // 2. While the port is open only "Open" can be used.
    const bool open = Settings.DC9_Port_Enable != 0;
    // setChecked emits toggled only when the state changes, so a refresh that agrees with the box
    // does not run the click handler again.
    CheckBox_DC9_Port_Enable->setChecked(open);
    for (QWidget *w : std::initializer_list<QWidget *>{
             LabeledEdit_DC9_Port, LabeledEdit_DC9_Conn_Timeout, LabeledEdit_DC9_Encoding_Key, RadioButton_DC9_AES_Off,
             RadioButton_DC9_AES_128, RadioButton_DC9_AES_192, RadioButton_DC9_AES_256, RadioButton_Aes_Key_Text,
             RadioButton_Aes_Key_Hex, CheckBox_Show_AES_Password, CheckBox_Time_Synch})
        w->setEnabled(!open);

    // 3. The mode's button; an unknown mode shows "Off" (whose click then stores 0).
    const uint8_t mode = Settings.DC9_AES_Mode;
    // If the matching button was not yet checked, checking it runs its handler, which stores the
    // same mode and refreshes once more; in that second refresh nothing changes.
    switch (mode) {
    case 3: RadioButton_DC9_AES_256->setChecked(true); break;
    case 2: RadioButton_DC9_AES_192->setChecked(true); break;
    case 1: RadioButton_DC9_AES_128->setChecked(true); break;
    default: RadioButton_DC9_AES_Off->setChecked(true); break;
    }
    // Hex shows each key byte as two digits: if the mode's length is 16, the edit admits 16
    // characters as text or 32 digits as hex.
    const int length = static_cast<int>(Aes_Key_Length(mode));

    // 4-6. The key as the format shows it. Neither the new limit nor the shown text goes back into
    // the key: in text format that would drop the bytes after a zero and beyond the mode's length.
    const bool hex = RadioButton_Aes_Key_Hex->isChecked();
    // The flag is saved and restored rather than reset to false, so a refresh nested inside
    // another one leaves it as the outer refresh needs it.
    const bool was_refreshing = key_text_from_refresh_;
    key_text_from_refresh_ = true;
    LabeledEdit_DC9_Encoding_Key->setMaxLength(hex ? 2 * length : length);
    // While the operator is typing in the key, only the limit changes, and their text and cursor
    // are left alone.
    if (!LabeledEdit_DC9_Encoding_Key->hasFocus()) {
        const std::string shown = Aes_Key_Shown_Text(Settings.DC9_Encoding_Key, mode, hex);
        LabeledEdit_DC9_Encoding_Key->setText(Key_Shown_Text(shown));
    }
    key_text_from_refresh_ = was_refreshing;

    // 7-8.
    CheckBox_Time_Synch->setChecked(Settings.Time_Synch != 0);
    // Every refresh, including the one on show, lets the Save button be checked again against the
    // file.
    emit Settings_Edited();
}

void TReceiver_Page::CheckBox_DC9_Port_EnableClick() {
    // The receiver is told of the click before Settings takes the new state, and the refresh
    // afterwards locks or unlocks the other controls.
    receiver_.Enable_Clicked();
    Settings.DC9_Port_Enable = CheckBox_DC9_Port_Enable->isChecked() ? 1 : 0;
    Refresh_Receiver->trigger();
}

void TReceiver_Page::LabeledEdit_DC9_PortChange() {
    // A negative entry wraps: -1 is stored as 4294967295, and the refresh writes it back as -1, so
    // storing what is shown changes nothing.
    Integer_Edit_Change(this, LabeledEdit_DC9_Port, [](int32_t v) { Settings.DC9_Port = static_cast<uint32_t>(v); });
}

void TReceiver_Page::LabeledEdit_DC9_Conn_TimeoutChange() {
    Integer_Edit_Change(this, LabeledEdit_DC9_Conn_Timeout,
                        [](int32_t v) { Settings.DC9_Conn_Timeout = static_cast<uint32_t>(v); });
}

void TReceiver_Page::CheckBox_Time_SynchClick() {
    // The refresh that follows re-enables or disables the box and emits Settings_Edited.
    Settings.Time_Synch = CheckBox_Time_Synch->isChecked() ? 1 : 0;
    Refresh_Receiver->trigger();
}

void TReceiver_Page::RadioButton_DC9_AES_OffClick() {
    Settings.DC9_AES_Mode = AES_Off;
    Refresh_Receiver->trigger();
}

void TReceiver_Page::RadioButton_DC9_AES_128Click() {
    Settings.DC9_AES_Mode = AES_128;
    Refresh_Receiver->trigger();
}

void TReceiver_Page::RadioButton_DC9_AES_192Click() {
    Settings.DC9_AES_Mode = AES_192;
    Refresh_Receiver->trigger();
}

void TReceiver_Page::RadioButton_DC9_AES_256Click() {
    Settings.DC9_AES_Mode = AES_256;
    Refresh_Receiver->trigger();
}

// Format clicks store nothing; the refresh shows the same key in the other format, with that
// format's limit.
void TReceiver_Page::RadioButton_Aes_Key_TextClick() { Refresh_Receiver->trigger(); }
void TReceiver_Page::RadioButton_Aes_Key_HexClick() { Refresh_Receiver->trigger(); }

void TReceiver_Page::LabeledEdit_DC9_Encoding_KeyChange() {
    // Text set by the refresh is only shown, never stored.
    if (key_text_from_refresh_) return;
    const std::string text = Edit_Bytes(LabeledEdit_DC9_Encoding_Key);
    if (RadioButton_Aes_Key_Hex->isChecked()) {
        if (!text.empty()) {
            // The return value is where entry stopped; if the text is "12g4" and 2 comes back, the
            // edit is cut to "12", the cursor is put after it, and a beep sounds.
            const size_t refused = Aes_Key_Hex_Entry(text, Settings.DC9_AES_Mode, Settings.DC9_Encoding_Key);
            if (refused < text.size()) {
                // The cut text comes back here and stores its digits (the same values) first.
                LabeledEdit_DC9_Encoding_Key->setText(LabeledEdit_DC9_Encoding_Key->text().left(static_cast<qsizetype>(refused)));
                LabeledEdit_DC9_Encoding_Key->setCursorPosition(static_cast<int>(refused));
                platform::Beep();
            }
        }
    } else {
        // Text format passes the whole text on, the empty one included, whereas an empty hex text
        // stores nothing.
        Aes_Key_Text_Entry(text, Settings.DC9_Encoding_Key);
    }
    emit Settings_Edited();
}

void TReceiver_Page::CheckBox_Show_AES_PasswordClick() {
    const bool show = CheckBox_Show_AES_Password->isChecked();
    // A readable key is drawn in normal weight, and hidden stars are drawn bold, as the
    // constructor set them up.
    LabeledEdit_DC9_Encoding_Key->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    QFont font = LabeledEdit_DC9_Encoding_Key->font();
    font.setBold(!show);
    LabeledEdit_DC9_Encoding_Key->setFont(font);
}

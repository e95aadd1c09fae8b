#include "windows/automation_page.h"
#include "windows/window_place.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QAbstractItemView>
#include <QStandardItemModel>
#include <QStyle>
#include <algorithm>
#include <cstring>
#include <QVBoxLayout>
#include <utility>

#include "app/system_log.h"
#include "automation/com_ports.h"
#include "automation/comm_port.h"
#include "automation/output_port.h"
#include "app/event_store.h"
#include "app/stores.h"
#include "automation/output_link.h"
#include "platform/application.h"
#include "platform/system.h"
#include "windows/forms.h"
#include "windows/page_layout.h"
#include "windows/show_watch.h"

const char *const Baud_Rates[8] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};

namespace {

// The number of a "COMn" name, for the list's order; names of another form go last.
unsigned Com_Number(const std::string &name) {
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return ~0u;
    unsigned n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return ~0u;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
}

// The operator may switch the output off while events wait for the automation software (the
// choice stands), but not blindly: the store then takes new events over the waiting ones.
void Say_Waiting_Events_Left(uint8_t old_mode, uint8_t new_mode) {
    if (new_mode != Mon_Port_Closed || (old_mode != Mon_Port_TCP && old_mode != Mon_Port_Serial) ||
        !Event_Store.Event_Block)
        return;
    const uint32_t waiting = Event_Store.Count_Waiting_Events();
    if (waiting == 0) return;
    const std::string count = waiting == 1 ? "1 event waits" : std::to_string(waiting) + " events wait";
    Write_System_Log("Automation output switched off while " + count +
                         " to be forwarded: new events will now overwrite them.",
                     clRed);
}

} // namespace

TAutomation_Page::TAutomation_Page(TOutput_Port &output, QWidget *parent) : QWidget(parent), output_(output) {
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);

    GroupBox_Mon_Port = new QGroupBox("Communication Port", this);
    auto *port_row = new QHBoxLayout(GroupBox_Mon_Port);
    page->addWidget(GroupBox_Mon_Port);

    // An inner group would be published by its outer group's caption; each is named by its own,
    // so that a screen reader tells the two "Open" boxes apart.
    GroupBox_Mon_Serial = new QGroupBox("Serial", GroupBox_Mon_Port);
    GroupBox_Mon_Serial->setAccessibleName("Serial");
    auto *serial = new QGridLayout(GroupBox_Mon_Serial);
    CheckBox_Mon_Port_Open_Serial = new QCheckBox("Open", GroupBox_Mon_Serial);
    auto *com_label = new QLabel("Port:", GroupBox_Mon_Serial);
    ComboBox_COM_Nr = new QComboBox(GroupBox_Mon_Serial);
    ComboBox_COM_Nr->setEditable(true);
    Typed_Text_Only(ComboBox_COM_Nr);
    ComboBox_COM_Nr->addItem("COM1");
    ComboBox_COM_Nr->setCurrentIndex(0);
    ComboBox_COM_Nr->setMinimumContentsLength(6);
    com_label->setBuddy(ComboBox_COM_Nr);
    Button_Com_Settings = new QPushButton("Settings", GroupBox_Mon_Serial);
    serial->addWidget(CheckBox_Mon_Port_Open_Serial, 0, 0, 1, 3);
    serial->addWidget(com_label, 1, 0);
    serial->addWidget(ComboBox_COM_Nr, 1, 1);
    serial->addWidget(Button_Com_Settings, 1, 2);
    port_row->addWidget(GroupBox_Mon_Serial);

    GroupBox_Mon_TCP = new QGroupBox("TCP/IP", GroupBox_Mon_Port);
    GroupBox_Mon_TCP->setAccessibleName("TCP/IP");
    auto *tcp = new QGridLayout(GroupBox_Mon_TCP);
    CheckBox_Mon_Port_Open_TCP = new QCheckBox("Open", GroupBox_Mon_TCP);
    RadioButton_Mon_Server = new QRadioButton("Server mode", GroupBox_Mon_TCP);
    RadioButton_Mon_Client = new QRadioButton("Client mode", GroupBox_Mon_TCP);
    QLabel *ip_label, *mon_port_label;
    LabeledEdit_Out_IP = Labeled_Edit(GroupBox_Mon_TCP, "IP: ", 15, &ip_label);
    LabeledEdit_Mon_Port = Labeled_Edit(GroupBox_Mon_TCP, "Port: ", 5, &mon_port_label);
    auto *roles = new QHBoxLayout;
    roles->addWidget(CheckBox_Mon_Port_Open_TCP);
    roles->addSpacing(8);
    roles->addWidget(RadioButton_Mon_Server);
    roles->addWidget(RadioButton_Mon_Client);
    roles->addStretch();
    auto *address = new QHBoxLayout;
    address->addWidget(ip_label);
    address->addWidget(LabeledEdit_Out_IP);
    address->addSpacing(8);
    address->addWidget(mon_port_label);
    address->addWidget(LabeledEdit_Mon_Port);
    address->addStretch();
    tcp->addLayout(roles, 0, 0);
    tcp->addLayout(address, 1, 0);
    port_row->addWidget(GroupBox_Mon_TCP, 1);

    auto *lower = new QHBoxLayout;
    page->addLayout(lower);
    GroupBox_Heartbeat = new QGroupBox("Supervisory Heartbeat Signal", this);
    auto *heartbeat = new QGridLayout(GroupBox_Heartbeat);
    QLabel *rec_label, *period_label;
    LabeledEdit_Test_Rec_Nr = Labeled_Edit(GroupBox_Heartbeat, "Receiver Number: ", 6, &rec_label);
    LabeledEdit_Test_Heartbeat_Period = Labeled_Edit(GroupBox_Heartbeat, "Sending Period: ", 3, &period_label);
    LabeledEdit_Test_Heartbeat_Period->setToolTip("Enter 0 to disable the Heartbeat Signal");
    heartbeat->addWidget(rec_label, 0, 0);
    heartbeat->addWidget(LabeledEdit_Test_Rec_Nr, 0, 1, Qt::AlignLeft);
    heartbeat->addWidget(period_label, 1, 0);
    auto *period = new QHBoxLayout;
    period->addWidget(LabeledEdit_Test_Heartbeat_Period);
    period->addWidget(new QLabel("sec.", GroupBox_Heartbeat));
    period->addStretch();
    heartbeat->addLayout(period, 1, 1);
    heartbeat->setColumnStretch(1, 1);
    lower->addWidget(GroupBox_Heartbeat, 1);

    GroupBox_Report_Format = new QGroupBox("Report Format", this);
    auto *format = new QVBoxLayout(GroupBox_Report_Format);
    ComboBox1 = new QComboBox(GroupBox_Report_Format);
    ComboBox1->setEditable(true);
    Typed_Text_Only(ComboBox1);
    ComboBox1->addItems({"SG MLR2-DG", "SG MLR2000"});
    ComboBox1->setCurrentIndex(0);
    ComboBox1->setAccessibleName("Report Format");
    format->addWidget(ComboBox1);
    format->addStretch();
    lower->addWidget(GroupBox_Report_Format, 1);
    page->addStretch();

    Refresh_Mon_Out = new QAction("Refresh_Mon_Out", this);
    connect(Refresh_Mon_Out, &QAction::triggered, this, [this] { Refresh_Mon_OutExecute(); });
    Com_Ports_Available = new QAction("Com_Ports_Available", this);
    connect(Com_Ports_Available, &QAction::triggered, this, [this] { Com_Ports_AvailableExecute(); });
    com_refresh_poll_ = new QTimer(this);
    com_refresh_poll_->setInterval(10);
    connect(com_refresh_poll_, &QTimer::timeout, this, [this] { Com_Ports_Refresh_Poll(); });
    new TShow_Watch(this, [this] { TabSheet_Mon_SoftwareShow(); });

    const std::pair<QLineEdit *, void (TAutomation_Page::*)()> edits[] = {
        {LabeledEdit_Mon_Port, &TAutomation_Page::LabeledEdit_Mon_PortChange},
        {LabeledEdit_Test_Rec_Nr, &TAutomation_Page::LabeledEdit_Test_Rec_NrChange},
        {LabeledEdit_Test_Heartbeat_Period, &TAutomation_Page::LabeledEdit_Test_Heartbeat_PeriodChange},
    };
    for (const auto &[edit, handler] : edits)
        connect(edit, &QLineEdit::textChanged, this, [this, handler] { platform::Run_Handler([this, handler] { (this->*handler)(); }); });
    // Picking an item stores its index; typing over the text leaves no item selected.
    connect(ComboBox1, &QComboBox::activated, this, [this](int index) { ComboBox1Change(index); });
    connect(ComboBox1->lineEdit(), &QLineEdit::textEdited, this, [this] { ComboBox1Change(-1); });

    connect(CheckBox_Mon_Port_Open_Serial, &QCheckBox::toggled, this, [this] { CheckBox_Mon_Port_Open_SerialClick(); });
    connect(CheckBox_Mon_Port_Open_TCP, &QCheckBox::toggled, this, [this] { CheckBox_Mon_Port_Open_TCPClick(); });
    connect(RadioButton_Mon_Server, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton_Mon_ServerClick(); });
    connect(RadioButton_Mon_Client, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton_Mon_ClientClick(); });
    connect(Button_Com_Settings, &QPushButton::clicked, this, [this] { Button_Com_SettingsClick(); });
    connect(LabeledEdit_Out_IP, &QLineEdit::textChanged, this, [this] { LabeledEdit_Out_IPChange(); });
    connect(ComboBox_COM_Nr, &QComboBox::activated, this, [this] { ComboBox_COM_NrChange(); });
    connect(ComboBox_COM_Nr->lineEdit(), &QLineEdit::textEdited, this, [this] { ComboBox_COM_NrChange(); });
}

void TAutomation_Page::TabSheet_Mon_SoftwareShow() {
    Refresh_Mon_Out->trigger();
    Com_Ports_Available->trigger();
}

void TAutomation_Page::Refresh_Mon_OutExecute() {
    // 1. Texts, whole and the numbers signed, so that storing what they show changes nothing.
    platform::Set_Edit_Text(LabeledEdit_Mon_Port, QString::number(static_cast<int32_t>(Settings.Mon_Port)));
    platform::Set_Edit_Text(LabeledEdit_Test_Rec_Nr, QString::number(Settings.Test_Rec_Nr));
    const std::string ip = Field_Text(Settings.Out_IP);
    platform::Set_Edit_Text(LabeledEdit_Out_IP, QString::fromLatin1(ip.data(), static_cast<qsizetype>(ip.size())));
    platform::Set_Edit_Text(LabeledEdit_Test_Heartbeat_Period,
                            QString::number(static_cast<int32_t>(Settings.Test_Heartbeat_Period)));

    // 2. The port boxes, then what they lock. A box whose state changes here runs its click
    // handler and a nested refresh; this one goes on with the mode it read.
    QComboBox *baud = Form_Com_Settings ? Form_Com_Settings->ComboBox_COM_Baud : nullptr;
    auto set_locked = [&](bool enabled, bool address_enabled, bool address_last) {
        ComboBox_COM_Nr->setEnabled(enabled);
        if (baud) baud->setEnabled(enabled);
        if (!address_last) LabeledEdit_Out_IP->setEnabled(address_enabled);
        LabeledEdit_Mon_Port->setEnabled(enabled);
        RadioButton_Mon_Server->setEnabled(enabled);
        RadioButton_Mon_Client->setEnabled(enabled);
        Button_Com_Settings->setEnabled(enabled);
        if (address_last) LabeledEdit_Out_IP->setEnabled(address_enabled);
    };
    const uint8_t mode = Settings.Mon_Port_Mode;
    if (mode == Mon_Port_TCP) {
        CheckBox_Mon_Port_Open_Serial->setChecked(false);
        CheckBox_Mon_Port_Open_Serial->setEnabled(false);
        CheckBox_Mon_Port_Open_TCP->setEnabled(true);
        CheckBox_Mon_Port_Open_TCP->setChecked(true);
        set_locked(false, false, false);
    } else if (mode == Mon_Port_Serial) {
        CheckBox_Mon_Port_Open_TCP->setChecked(false);
        CheckBox_Mon_Port_Open_TCP->setEnabled(false);
        CheckBox_Mon_Port_Open_Serial->setEnabled(true);
        CheckBox_Mon_Port_Open_Serial->setChecked(true);
        set_locked(false, false, false);
    } else {
        CheckBox_Mon_Port_Open_Serial->setEnabled(true);
        CheckBox_Mon_Port_Open_Serial->setChecked(false);
        CheckBox_Mon_Port_Open_TCP->setEnabled(true);
        CheckBox_Mon_Port_Open_TCP->setChecked(false);
        set_locked(true, Settings.Mon_TCP_Role == TCP_Client, true);
    }

    // 3. The role.
    if (Settings.Mon_TCP_Role == TCP_Server) RadioButton_Mon_Server->setChecked(true);
    else RadioButton_Mon_Client->setChecked(true);

    // 4. The baud list; the rate need not be one of the items. Filling raises nothing.
    if (baud) {
        baud->clear();
        for (const char *rate : Baud_Rates) baud->addItem(rate);
        // The selected item follows the shown rate, so that the arrow keys step from it.
        const QString rate = QString::number(Settings.COM_Baud);
        baud->setCurrentIndex(baud->findText(rate, Qt::MatchExactly));
        baud->setEditText(rate);
    }

    // 5-6. An index outside the list selects nothing.
    ComboBox1->setCurrentIndex(Settings.Report_Format);
    emit Settings_Edited();
}

void TAutomation_Page::LabeledEdit_Mon_PortChange() {
    Integer_Edit_Change(this, LabeledEdit_Mon_Port, [](int32_t v) { Settings.Mon_Port = static_cast<uint32_t>(v); });
}

void TAutomation_Page::LabeledEdit_Test_Rec_NrChange() {
    Integer_Edit_Change(this, LabeledEdit_Test_Rec_Nr,
                        [](int32_t v) { Shared_Store(Settings.Test_Rec_Nr, static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF))); });
}

void TAutomation_Page::LabeledEdit_Test_Heartbeat_PeriodChange() {
    Integer_Edit_Change(this, LabeledEdit_Test_Heartbeat_Period,
                        [](int32_t v) { Shared_Store_U32(&Settings.Test_Heartbeat_Period, static_cast<uint32_t>(v)); });
}

void TAutomation_Page::ComboBox1Change(int Item_Index) {
    Shared_Store(Settings.Report_Format, static_cast<int8_t>(Item_Index));
    emit Settings_Edited();
}

void TAutomation_Page::Show_Configured_Port() {
    // A probe of the open port would fail: the list stays, and the box keeps showing the
    // configured name rather than its first item.
    const std::string com = Field_Text(Settings.COM_Nr);
    ComboBox_COM_Nr->setEditText(QString::fromLatin1(com.data(), static_cast<qsizetype>(com.size())));
    Mark_Absent_Port();
}

void TAutomation_Page::Com_Ports_AvailableExecute() {
    if (output_.Serial_Open()) {
        Show_Configured_Port();
        return;
    }
    // The probes are quick; the look at who else has each port reads /proc, which with thousands
    // of processes takes longer than a frame may wait for its answer. It runs on its own thread.
    if (com_refresh_) {
        com_refresh_again_ = true;
        return;
    }
    com_refresh_ = std::make_unique<TCom_Port_Refresh>();
    com_refresh_poll_->start();
}

void TAutomation_Page::Com_Ports_Refresh_Poll() {
    if (!com_refresh_ || !com_refresh_->Done()) return;
    const std::unique_ptr<TCom_Port_Refresh> done = std::move(com_refresh_);
    com_refresh_poll_->stop();
    if (std::exchange(com_refresh_again_, false) || output_.Serial_Open()) {
        Com_Ports_AvailableExecute();
        return;
    }
    ComboBox_COM_Nr->clear();
    // An empty COM_Nr shows the first free port, which becomes the setting only when the operator
    // opens the serial output with it: showing the page changes no setting.
    char com_nr[sizeof Settings.COM_Nr];
    std::memcpy(com_nr, Settings.COM_Nr, sizeof com_nr);
    const TCom_Port_List list = done->Finish(com_nr);
    for (const std::string &name : list.Names) ComboBox_COM_Nr->addItem(QString::fromStdString(name));
    int selected = list.Selected;
    const std::string com = Field_Text(Settings.COM_Nr);
    if (selected < 0 && !com.empty()) {
        // The configured port is absent or held by another program: shown all the same, so that
        // the operator sees what is configured, but marked and not to be picked as a free one.
        int at = 0;
        while (at < static_cast<int>(list.Names.size()) && Com_Number(list.Names[static_cast<size_t>(at)]) <= Com_Number(com)) ++at;
        const QString name = QString::fromStdString(platform::Latin1_To_Utf8(com));
        ComboBox_COM_Nr->insertItem(at, name + " (not available)");
        ComboBox_COM_Nr->setItemData(at, name + " is configured, but it is absent or another program holds it.",
                                     Qt::ToolTipRole);
        if (auto *model = qobject_cast<QStandardItemModel *>(ComboBox_COM_Nr->model())) model->item(at)->setEnabled(false);
        selected = at;
    }
    ComboBox_COM_Nr->setCurrentIndex(selected);
    port_list_built_ = true;
    Fit_Port_List();
    Mark_Absent_Port();
}

void TAutomation_Page::Fit_Port_List() {
    // The drop list shows every item whole, however narrow the box.
    QAbstractItemView *view = ComboBox_COM_Nr->view();
    const QFontMetrics fm(view->font());
    int widest = 0;
    for (int i = 0; i < ComboBox_COM_Nr->count(); ++i)
        widest = std::max(widest, fm.horizontalAdvance(ComboBox_COM_Nr->itemText(i)));
    const int room = widest + 2 * view->frameWidth() + view->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                     4 * fm.averageCharWidth();
    view->setMinimumWidth(std::max(room, ComboBox_COM_Nr->width()));
}

void TAutomation_Page::Mark_Absent_Port() {
    // The configured port that is absent or held elsewhere is shown greyed, from its front (the
    // box is narrower than the text), and whole as the box's tooltip and accessible text.
    QComboBox *box = ComboBox_COM_Nr;
    const int i = box->currentIndex();
    const bool absent = i >= 0 && box->currentText() == box->itemText(i) &&
                        !(box->model()->flags(box->model()->index(i, 0)) & Qt::ItemIsEnabled);
    QLineEdit *edit = box->lineEdit();
    if (absent) {
        QPalette greyed = box->palette();
        greyed.setColor(QPalette::Active, QPalette::Text, greyed.color(QPalette::Disabled, QPalette::Text));
        greyed.setColor(QPalette::Inactive, QPalette::Text, greyed.color(QPalette::Disabled, QPalette::Text));
        edit->setPalette(greyed);
        edit->setCursorPosition(0);
    } else {
        edit->setPalette(QPalette());
    }
    const QString whole = absent ? box->currentText() : QString();
    box->setToolTip(whole);
    box->setAccessibleDescription(whole);
    edit->setAccessibleName(whole);
}

void TAutomation_Page::CheckBox_Mon_Port_Open_TCPClick() {
    const uint8_t mode = CheckBox_Mon_Port_Open_TCP->isChecked() ? Mon_Port_TCP : Mon_Port_Closed;
    Say_Waiting_Events_Left(Settings.Mon_Port_Mode, mode);
    Shared_Store(Settings.Mon_Port_Mode, mode);
    output_.Open_Clicked();
    Refresh_Mon_Out->trigger();
}

void TAutomation_Page::CheckBox_Mon_Port_Open_SerialClick() {
    const uint8_t mode = CheckBox_Mon_Port_Open_Serial->isChecked() ? Mon_Port_Serial : Mon_Port_Closed;
    // Opened with no port configured: the free port the box offers is the operator's choice.
    if (mode == Mon_Port_Serial && Settings.Mon_Port_Mode != Mon_Port_Serial && Settings.COM_Nr[0] == '\0' &&
        port_list_built_ && ComboBox_COM_Nr->currentIndex() >= 0)
        Store_COM_Nr(Settings.COM_Nr, platform::Utf8_To_Latin1(ComboBox_COM_Nr->currentText().toStdString()));
    Say_Waiting_Events_Left(Settings.Mon_Port_Mode, mode);
    Shared_Store(Settings.Mon_Port_Mode, mode);
    output_.Open_Clicked();
    Refresh_Mon_Out->trigger();
}

void TAutomation_Page::RadioButton_Mon_ServerClick() {
    Shared_Store(Settings.Mon_TCP_Role, uint8_t{TCP_Server});
    Refresh_Mon_Out->trigger();
}

void TAutomation_Page::RadioButton_Mon_ClientClick() {
    Shared_Store(Settings.Mon_TCP_Role, uint8_t{TCP_Client});
    Refresh_Mon_Out->trigger();
}

void TAutomation_Page::Button_Com_SettingsClick() { Show_In_Front(Form_Com_Settings); }

void TAutomation_Page::LabeledEdit_Out_IPChange() {
    Store_Out_IP(Settings.Out_IP, platform::Utf8_To_Latin1(LabeledEdit_Out_IP->text().toStdString()));
    emit Settings_Edited();
}

void TAutomation_Page::ComboBox_COM_NrChange() {
    Store_COM_Nr(Settings.COM_Nr, platform::Utf8_To_Latin1(ComboBox_COM_Nr->currentText().toStdString()));
    Mark_Absent_Port();
    emit Settings_Edited();
}

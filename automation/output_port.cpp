// The automation-software port: the output tick that opens, watches and closes it, the page's
// port handlers, and the output sockets' events.

#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <cstring>
#include <exception>

#include "app/main_unit.h"
#include "app/stores.h"
#include "automation/comm_port.h"
#include "automation/output_link.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "windows/forms.h"
#include "windows/window_place.h"

namespace {

std::string Port_Text() { return std::to_string(static_cast<uint32_t>(Settings.Mon_Port)); }

// The early tick after an "Open" click: 500 ms after the click, once.
void Early_Tick(platform::TTimer &timer) {
    if (timer.Interval() != 1000) return;
    timer.Set_Enabled(false);
    timer.Set_Interval(500);
    timer.Set_Enabled(true);
}

// Both output sockets' error events. On Monitoring_Thread (a failed send of its own) the line
// is handed to the main thread, which alone writes the log.
void Output_Socket_Error_Report(int &Error_Code) {
    std::string line = "Communication port error. " + Socket_Error_Text(Error_Code);
    Error_Code = 0;
    platform::TThread::Synchronize([line] {
        if (Main_Form) Main_Form->Write_System_Log(line, clRed);
    });
}

// Both read handlers: all waiting bytes in one receive; the first one may be the answer.
void Take_Answer(platform::TCustomWinSocket *Socket) {
    int waiting = Socket->ReceiveLength();
    std::string chunk(static_cast<size_t>(waiting > 0 ? waiting : 1), '\0');
    int n = Socket->ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) return;
    auto answer = Answer_Of_Chunk(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<size_t>(n));
    if (!answer) return;
    Out_Answer.store(*answer, std::memory_order_release);
    if (Out_Answer_Event) Out_Answer_Event->SetEvent();
}

} // namespace

void TMain_Form::Play_Notify_Sound() {
    if (!QFile::exists("notify.wav")) return;
    if (!notify_effect_) {
        notify_effect_ = new QSoundEffect(this);
        notify_effect_->setSource(QUrl::fromLocalFile(QFile("notify.wav").fileName()));
    }
    notify_effect_->play();
}

void TMain_Form::Create_Mon_Output_Controls() {
    connect(CheckBox_Mon_Port_Open_Serial, &QCheckBox::toggled, this, [this] { CheckBox_Mon_Port_Open_SerialClick(); });
    connect(CheckBox_Mon_Port_Open_TCP, &QCheckBox::toggled, this, [this] { CheckBox_Mon_Port_Open_TCPClick(); });
    connect(RadioButton_Mon_Server, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton_Mon_ServerClick(); });
    connect(RadioButton_Mon_Client, &QRadioButton::toggled, this, [this](bool on) { if (on) RadioButton_Mon_ClientClick(); });
    connect(Button_Com_Settings, &QPushButton::clicked, this, [this] { Button_Com_SettingsClick(); });
    connect(LabeledEdit_Out_IP, &QLineEdit::textChanged, this, [this] { LabeledEdit_Out_IPChange(); });
    connect(ComboBox_COM_Nr, &QComboBox::activated, this, [this] { ComboBox_COM_NrChange(); });
    connect(ComboBox_COM_Nr->lineEdit(), &QLineEdit::textEdited, this, [this] { ComboBox_COM_NrChange(); });

    ServerSocket_Out->OnClientRead = [this](platform::TCustomWinSocket *s) { ServerSocket_OutClientRead(s); };
    ServerSocket_Out->OnClientError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int &code) {
        ServerSocket_OutClientError(s, e, code);
    };
    ClientSocket_Out->OnRead = [this](platform::TCustomWinSocket *s) { ClientSocket_OutRead(s); };
    ClientSocket_Out->OnError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int &code) {
        ClientSocket_OutError(s, e, code);
    };
    ClientSocket_Out->OnConnect = [this](platform::TCustomWinSocket *s) { ClientSocket_OutConnect(s); };
}

void TMain_Form::Timer_OutTimer() {
    Timer_Out.Set_Enabled(false);
    Timer_Out.Set_Interval(1000);
    const std::string port = Port_Text();

    if (Settings.Mon_Port_Mode == Mon_Port_TCP && Settings.Mon_TCP_Role == TCP_Server) {
        if (Out_Retry_Countdown.load() == 0) {
            ClientSocket_Out->Set_Active(false);
            if (!ServerSocket_Out->Active()) {
                Write_System_Log("Opening automation software port " + port, clBlack);
                Out_Link_State.store(0);
                try {
                    // Port 0 would listen on a random port that the automation software cannot find.
                    const uint32_t mon_port = Settings.Mon_Port;
                    ServerSocket_Out->Set_Port(mon_port == 0 || mon_port > 65535 ? -1 : static_cast<int>(mon_port));
                    ServerSocket_Out->Open();
                    Write_System_Log("Automation software port " + port + " is open. Waiting for connection...", clBlack);
                } catch (const std::exception &e) {
                    Out_Retry_Countdown.store(10);
                    Write_System_Log(e.what(), clRed);
                    platform::Beep();
                }
            } else {
                int n = ServerSocket_Out->Socket().ActiveConnections();
                if (n == 0) {
                    Out_Link_State.store(0);
                    Set_Status_Panel(1, "Automation software port is open. Listenning...");
                } else {
                    Set_Status_Panel(1, QString("Automation software: connected (%1).").arg(n));
                    Set_Link_Open();
                }
                // One a tick, oldest first: in the end only the peer that gets the lines stays.
                if (n >= 2) {
                    if (platform::TCustomWinSocket *oldest = ServerSocket_Out->Socket().Connections(0)) oldest->Close();
                }
            }
        }
    } else if (Settings.Mon_Port_Mode == Mon_Port_TCP) {
        if (Out_Retry_Countdown.load() == 0) {
            ServerSocket_Out->Set_Active(false);
            if (ClientSocket_Out->Active()) {
                Set_Status_Panel(1, "Automation software server: connected.");
                if (Out_Link_State.load() == 0) {
                    Write_System_Log("Port " + port + " connected.", clBlack);
                    Set_Link_Open();
                }
            } else {
                Out_Link_State.store(0);
                Set_Status_Panel(1, "Automation software server: not connected.");
                const std::string ip = Field_Text(Settings.Out_IP);
                Write_System_Log("Connecting to automation software server. IP: " + ip + "  Port: " + port, clBlack);
                bool failed = false;
                try {
                    ClientSocket_Out->Set_Address(ip);
                    ClientSocket_Out->Set_Port(static_cast<int>(static_cast<uint32_t>(Settings.Mon_Port)));
                    ClientSocket_Out->Open();
                } catch (const std::exception &e) {
                    Write_System_Log(e.what(), clRed);
                    failed = true;
                }
                Out_Retry_Countdown.store(30);
                if (failed) platform::Beep();
            }
        }
    } else if (Settings.Mon_Port_Mode == Mon_Port_Serial) {
        const std::string com = Field_Text(Settings.COM_Nr);
        if (!Serial_Port->Is_Open) {
            Serial_Port->Set_Baud_Rate(Settings.COM_Baud);
            Serial_Port->Set_Byte_Size(8);
            Serial_Port->Set_Parity(NOPARITY);
            Serial_Port->Set_Stop_Bits(ONESTOPBIT);
            Serial_Port->Set_Port_Name("\\\\.\\" + com);
            try {
                Serial_Port->Open();
                Write_System_Log("Automation software port " + com + " is open.", clBlack);
                Set_Link_Open();
            } catch (const ECommError &e) {
                platform::Beep();
                Shared_Store(Settings.Mon_Port_Mode, uint8_t{Mon_Port_Closed});
                platform::Show_Message(e.Error_Kind == Comm_Err_Open
                                           ? QString::fromStdString(platform::Latin1_To_Utf8("Error opening " + com + ". Port already in use?"))
                                           : QString("COM port error"));
                Refresh_Mon_Out->trigger();
            }
        } else {
            Set_Status_Panel(1, QString::fromStdString(platform::Latin1_To_Utf8("Automation software port " + com + " is open.")));
        }
    } else {
        Out_Link_State.store(0);
        if (Serial_Port->Is_Open) {
            try {
                Serial_Port->Close();
            } catch (const ECommError &) {
                // The descriptor is released either way (see TCommPort::Close).
            }
            Write_System_Log("Automation software port " + Field_Text(Settings.COM_Nr) + " closed.", clBlack);
        }
        if (ServerSocket_Out->Active() || ClientSocket_Out->Active())
            Write_System_Log("Automation software port " + port + " closed.", clBlack);
        ServerSocket_Out->Set_Active(false);
        ClientSocket_Out->Set_Active(false);
        Set_Status_Panel(1, "Automation software port closed.");
    }

    uint32_t left = Out_Retry_Countdown.load();
    if (left != 0) Out_Retry_Countdown.store(left - 1);
    Timer_Out.Set_Enabled(true);
}

void TMain_Form::CheckBox_Mon_Port_Open_TCPClick() {
    Shared_Store(Settings.Mon_Port_Mode, uint8_t(CheckBox_Mon_Port_Open_TCP->isChecked() ? Mon_Port_TCP : Mon_Port_Closed));
    Early_Tick(Timer_Out);
    Out_Retry_Countdown.store(0);
    Refresh_Mon_Out->trigger();
}

void TMain_Form::CheckBox_Mon_Port_Open_SerialClick() {
    Shared_Store(Settings.Mon_Port_Mode, uint8_t(CheckBox_Mon_Port_Open_Serial->isChecked() ? Mon_Port_Serial : Mon_Port_Closed));
    Out_Retry_Countdown.store(0);
    Early_Tick(Timer_Out);
    Refresh_Mon_Out->trigger();
}

void TMain_Form::RadioButton_Mon_ServerClick() {
    Shared_Store(Settings.Mon_TCP_Role, uint8_t{TCP_Server});
    Refresh_Mon_Out->trigger();
}

void TMain_Form::RadioButton_Mon_ClientClick() {
    Shared_Store(Settings.Mon_TCP_Role, uint8_t{TCP_Client});
    Refresh_Mon_Out->trigger();
}

void TMain_Form::Button_Com_SettingsClick() {
    Show_In_Front(Form_Com_Settings);
}

void Take_Output_Answers() {
    if (!Main_Form) return;
    // Newest first: a connection closed by its read error leaves the list, and the loop with it.
    platform::TServerWinSocket &server = Main_Form->ServerSocket_Out->Socket();
    for (int i = server.ActiveConnections() - 1; i >= 0; --i) {
        if (i >= server.ActiveConnections()) continue;
        if (platform::TCustomWinSocket *s = server.Connections(i)) s->Read_Waiting();
    }
    if (Main_Form->ClientSocket_Out->Active()) {
        if (platform::TCustomWinSocket *s = Main_Form->ClientSocket_Out->Socket()) s->Read_Waiting();
    }
}

void TMain_Form::ClientSocket_OutRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }
void TMain_Form::ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }

void TMain_Form::ClientSocket_OutError(platform::TCustomWinSocket *, platform::TError_Event, int &Error_Code) {
    Output_Socket_Error_Report(Error_Code);
    Out_Retry_Countdown.store(10);
}

void TMain_Form::ServerSocket_OutClientError(platform::TCustomWinSocket *, platform::TError_Event, int &Error_Code) {
    Output_Socket_Error_Report(Error_Code);
}

void TMain_Form::ClientSocket_OutConnect(platform::TCustomWinSocket *) { Play_Notify_Sound(); }

void TMain_Form::LabeledEdit_Out_IPChange() {
    Store_Out_IP(Settings.Out_IP, platform::Utf8_To_Latin1(LabeledEdit_Out_IP->text().toStdString()));
    Check_Settings_Changed();
}

void TMain_Form::ComboBox_COM_NrChange() {
    Store_COM_Nr(Settings.COM_Nr, platform::Utf8_To_Latin1(ComboBox_COM_Nr->currentText().toStdString()));
    Check_Settings_Changed();
}

uint32_t TMain_Form::Get_Last_Error_Text(int error, char (&Buffer)[256]) {
    Format_Last_Error_Text(error, Buffer, sizeof Buffer);
    return static_cast<uint32_t>(error);
}

// Message windows and the default beep. Tests answer the boxes through a responder instead of
// a person; the product never sets one.
#pragma once
#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace platform {

// Buttons, icons and answers carry the system's own values.
constexpr int MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4;
constexpr int MB_ICONNONE = 0x0, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30,
              MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

struct TMsg_Request {
    QString Text;
    QString Title;
    int Flags; // buttons | icon
};

using TMsg_Responder = std::function<int(const TMsg_Request &)>;

// Installs (or with an empty function removes) the responder that answers every box.
void Set_Message_Responder(TMsg_Responder responder);

// A box with text, title, buttons and icon; returns the button pressed (IDOK ...).
int Message_Box(const QString &text, const QString &title, int flags);

// Ends every message box and file dialog that waits for the operator, as if cancelled (a box
// returns IDCANCEL, the file dialog no name); true when there was one. The system's request to
// end the program must not wait for an answer nobody may give.
bool End_Open_Dialogs();
// Whether a message box or file dialog is waiting for the operator.
bool Dialog_Open();

// The title of the simple message window and of the default error display: the application's
// name. Kept here rather than as Qt's display name, which X11 would append to every caption.
void Set_Application_Title(const QString &title);
QString Application_Title_Text();

// The simple message window: the text and an OK button, titled with the application's name.
void Show_Message(const QString &text);

// Whether a message box can reach anyone: a responder answers it, or the program has a display
// (not Qt's offscreen platform, nor a desktop platform without DISPLAY or WAYLAND_DISPLAY).
bool Boxes_Can_Be_Seen();
// One line on standard error, for whoever started a program that has no display.
void Write_Standard_Error(const std::string &text);

// The default system sound.
void Beep();
// How many times the default sound was asked for since the start (tests hear no sound).
unsigned Beep_Count();

// The file save dialog: returns the chosen path, empty when cancelled. A name without an
// extension gets Default_Ext (given without the dot). The dialog never asks about an existing
// file itself. Tests answer it through a responder, as the message boxes.
struct TSave_Request {
    QString Filter;
    QString Default_Ext;
};
using TSave_Responder = std::function<QString(const TSave_Request &)>;
void Set_Save_Dialog_Responder(TSave_Responder responder);
QString Save_File_Dialog(QWidget *parent, const QString &filter, const QString &default_ext);


// Starts a program without waiting for it, in the current folder and without parameters, as the
// shell's "open" does. False when it could not be started.
bool Shell_Open(const std::string &path);

} // namespace platform

// The two listening ports refuse port 0: it would listen on a random port no peer can find.
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "app_fixture.h"
#include "automation/output_link.h"

namespace {

using Listen_Port = Korvel_App_Test;

TEST_F(Listen_Port, Zero_Is_Refused_With_The_Socket_Layers_Message) {
    struct Case {
        const char *name;
        bool receiver; // else the automation server port
    } cases[] = {{"receiver port", true}, {"automation server port", false}};
    // The expected text is built from the C library's own EINVAL message and number, so it matches
    // whatever wording the system gives.
    const std::string refused = "Socket error: " + std::string(std::strerror(EINVAL)) + " (" + std::to_string(EINVAL) +
                                "), on API 'bind'";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own korvel.cfg with the default settings and just one port set to
        // 0, then starts the program.
        std::filesystem::create_directories(Settings_Folder());
        TReceiver_Settings s;
        Set_Default_Settings(s);
        if (c.receiver) {
            s.DC9_Port_Enable = 1;
            s.DC9_Port = 0;
        } else {
            s.Mon_Port_Mode = Mon_Port_TCP;
            s.Mon_TCP_Role = TCP_Server;
            s.Mon_Port = 0;
        }
        ASSERT_TRUE(Save_Settings_File(Settings_Folder() + "korvel.cfg", s).Ok());
        Start();
        const std::string opening = c.receiver ? "Opening receiver port 0" : "Opening automation software port 0";
        auto log_has = [&](const std::string &text) {
            return Main_Form->RichEdit_Log->toPlainText().contains(QString::fromStdString(text));
        };
        // Waits for both the opening line and the refusal, then checks that the refusal ends the
        // log's top line and is drawn in red.
        ASSERT_TRUE(Wait_Until([&] { return log_has(opening) && log_has(refused); }));
        QTextBlock top = Main_Form->RichEdit_Log->document()->firstBlock();
        EXPECT_TRUE(top.text().endsWith(QString::fromStdString(refused))) << top.text().toStdString();
        EXPECT_EQ(QColor(255, 0, 0), top.begin().fragment().charFormat().foreground().color());
        // Neither port may be reported open, and neither server socket may be active.
        EXPECT_FALSE(log_has("Port 0 is open.") || log_has("port 0 is open."));
        EXPECT_FALSE(Receiver->ServerSocket_DC9->Active());
        EXPECT_FALSE(Output_Port->ServerSocket_Out->Active());
        // Stops the program, so the next case starts it again from its own settings.
        Stop();
    }
}

} // namespace

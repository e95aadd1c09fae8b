// The month's log file is the program's to append to, never a thing to wait on: a named pipe at
// its path (nobody reading it) must not keep the program from answering.
#include "e2e_support.h"

#include <sys/stat.h>

namespace {

using namespace e2e;

using Log_File_E2E = Korvel_E2E;

TEST_F(Log_File_E2E, A_Month_File_That_Is_A_Named_Pipe_Does_Not_Hold_The_Start) {
    Write_Settings(Mon_Port_Closed, TCP_Server, 9999);
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    const std::string log = Log_File_Name_For(settings_, t.tm_year + 1900, t.tm_mon + 1);
    ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    Start_Korvel();
    Wait_For_Receiver();
    EXPECT_EQ(0, korvel_->Stop(SIGTERM));
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)); // left as it was
}

} // namespace

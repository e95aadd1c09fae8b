#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/system_log.h"

namespace {

TEST(Log_Line_Kind, Numbers_Do_Not_Make_Another_Kind) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    for (Case c : {Case{"Unrecognised data received from IP: 127.0.0.1, port: 40112",
                        "Unrecognised data received from IP: 10.20.30.40, port: 5", true},
                   Case{"Receiver port error. 104Connection reset by peer", "Receiver port error. 32Broken pipe", false},
                   Case{"Port 7777 closed.", "Port 8 closed.", true},
                   Case{"Link error (data): no ACK from automation software.",
                        "Link error (ping): no ACK from automation software.", false}}) {
        EXPECT_EQ(c.same, Log_Line_Kind(c.a) == Log_Line_Kind(c.b)) << c.a << " / " << c.b;
    }
}

// What one kind of line gets written within and after a flood.
class Log_Flood : public ::testing::Test {
protected:
    // Offers n lines of one kind at the given time; returns how many were admitted.
    unsigned Offer(int n, int64_t at, const std::string &text = "Unrecognised data received from IP: 127.0.0.1, port: ") {
        unsigned admitted = 0;
        for (int i = 0; i < n; ++i) admitted += gate.Admit(text + std::to_string(40000 + i), 0, at);
        return admitted;
    }
    TLog_Flood_Gate gate;
};

TEST_F(Log_Flood, A_Flood_Gives_A_Few_Lines_Then_One_With_The_Count) {
    EXPECT_EQ(TLog_Flood_Gate::Lines_Per_Window, Offer(1000, 5000));
    EXPECT_EQ(6000, gate.Next_Due());
    EXPECT_TRUE(gate.Take_Due(5999).empty());
    std::vector<TLog_Flood_Gate::TSummary> due = gate.Take_Due(6000);
    ASSERT_EQ(1u, due.size());
    EXPECT_EQ("Unrecognised data received from IP: 127.0.0.1, port: 40999 (and 996 more lines like it within a "
              "second, not logged one by one)",
              due[0].text);
    EXPECT_TRUE(gate.Take_Due(7000).empty()); // said once
    EXPECT_EQ(-1, gate.Next_Due());

    // The flood goes on: the summary filled its window, so each second gives one line.
    EXPECT_EQ(0u, Offer(500, 6500));
    ASSERT_EQ(1u, gate.Take_Due(7000).size());
    EXPECT_EQ(0u, Offer(500, 7100));
    EXPECT_EQ(1u, gate.Take_Due(8000).size());
    // Once it is over, the kind is written again as before.
    EXPECT_EQ(TLog_Flood_Gate::Lines_Per_Window, Offer(10, 9500));
}

TEST_F(Log_Flood, Lines_Below_The_Bound_And_Other_Kinds_Pass) {
    for (int64_t t = 0; t < 10000; t += 400) EXPECT_EQ(1u, Offer(1, t)) << t; // 2.5 a second
    EXPECT_EQ(TLog_Flood_Gate::Lines_Per_Window, Offer(100, 20000));
    // Another kind is not held back by the flood.
    EXPECT_TRUE(gate.Admit("Link error (data): no ACK from automation software.", 255, 20000));
    // A single left-out line comes back as it was, in its colour.
    TLog_Flood_Gate one;
    for (int i = 0; i < 4; ++i) one.Admit("Port " + std::to_string(i) + " closed.", 255, 0);
    std::vector<TLog_Flood_Gate::TSummary> due = one.Take_Due(1000);
    ASSERT_EQ(1u, due.size());
    EXPECT_EQ("Port 3 closed.", due[0].text);
    EXPECT_EQ(255u, due[0].color);
}

// Two lines that say opposite states, each repeated past the bound: the summaries end on the
// state that came last, whichever kind's text sorts first.
TEST_F(Log_Flood, Summaries_Come_In_The_Order_Their_Last_Lines_Came) {
    const std::string full = "Event store /x/korvel.dat is full of events waiting for the automation software: "
                             "messages are not acknowledged.";
    const std::string again = "Event store /x/korvel.dat takes messages again: messages are acknowledged.";
    struct Case {
        const char *what;
        const std::string &last;
        const std::string &other;
    } cases[] = {{"ends full", full, again}, {"ends taking messages", again, full}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TLog_Flood_Gate flapping;
        for (int i = 0; i < 5; ++i) {
            flapping.Admit(c.other, 0, 100 + i);
            flapping.Admit(c.last, 255, 100 + i);
        }
        std::vector<TLog_Flood_Gate::TSummary> due = flapping.Take_Due(1200);
        ASSERT_EQ(2u, due.size());
        EXPECT_EQ(0u, due[0].text.rfind(c.other, 0)) << due[0].text;
        EXPECT_EQ(0u, due[1].text.rfind(c.last, 0)) << due[1].text;
    }
}

// At the end of the log every summary still waiting is taken, due or not, in the order its
// lines came, and once.
TEST_F(Log_Flood, Take_All_Gives_Every_Waiting_Summary_Before_Its_Window_Ends) {
    Offer(10, 5000, "Receiver port error. 104Connection reset by peer ");
    Offer(10, 5100);
    std::vector<TLog_Flood_Gate::TSummary> all = gate.Take_All(5200);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(0u, all[0].text.rfind("Receiver port error.", 0)) << all[0].text;
    EXPECT_EQ(0u, all[1].text.rfind("Unrecognised data", 0)) << all[1].text;
    EXPECT_TRUE(gate.Take_All(5300).empty());
    EXPECT_EQ(-1, gate.Next_Due());
}

} // namespace

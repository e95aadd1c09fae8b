#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "receiver/conn_table.h"

namespace {

struct Closed {
    std::string ip;
    uint32_t port;
};

class Conn_Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        table = std::make_unique<TConn_Table>();
        Clear_Conn_Table(*table);
    }
    // Every slot that runs out finds a live connection.
    std::vector<Closed> Tick() {
        std::vector<Closed> closed;
        Conn_Countdown_Pass(*table, [&](uint32_t slot) {
            closed.push_back({table->Conn_IP[slot], table->Conn_Port[slot]});
            return true;
        });
        return closed;
    }
    std::unique_ptr<TConn_Table> table;
};

TEST_F(Conn_Supervision, A_Connection_Keeps_Its_Slot_And_Is_Closed_At_The_Nth_Tick) {
    Set_Conn_Countdown(*table, "10.0.0.5", 4000, 5);
    Set_Conn_Countdown(*table, "10.0.0.6", 4000, 5);
    Set_Conn_Countdown(*table, "10.0.0.5", 4000, 3); // renewal finds slot 0 again
    EXPECT_EQ(3u, table->Conn_Countdown[0]);
    EXPECT_EQ(5u, table->Conn_Countdown[1]);
    EXPECT_STREQ("10.0.0.5", table->Conn_IP[0]);

    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(Tick().empty());
    std::vector<Closed> closed = Tick();
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ("10.0.0.5", closed[0].ip);
    EXPECT_EQ(4000u, closed[0].port);
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_EQ(0u, table->Conn_Port[0]); // the slot forgot its peer
    EXPECT_STREQ("", table->Conn_IP[0]);
    EXPECT_TRUE(Tick().empty());
    closed = Tick();
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ("10.0.0.6", closed[0].ip);
}

TEST_F(Conn_Supervision, Address_Test_Is_A_Substring_Test_On_The_Same_Port) {
    Set_Conn_Countdown(*table, "10.0.0.1", 5000, 5);
    struct Case { const char *ip; uint32_t port; bool match; };
    for (Case c : {Case{"10.0.0.1", 5000, true}, Case{"10.0.0.12", 5000, true}, Case{"10.0.0.1", 5001, false},
                   Case{"10.0.0.2", 5000, false}}) {
        EXPECT_EQ(c.match, Conn_Matches(*table, 0, c.ip, c.port)) << c.ip << ":" << c.port;
    }
}

TEST_F(Conn_Supervision, A_Free_Slot_Before_The_Own_One_Wins) {
    for (uint32_t p = 1; p <= 4; ++p) Set_Conn_Countdown(*table, "10.0.0.9", p, 5);
    Set_Conn_Countdown(*table, "10.0.0.9", 1, 0); // slot 0 ran out
    Set_Conn_Countdown(*table, "10.0.0.9", 4, 30);
    EXPECT_EQ(30u, table->Conn_Countdown[0]);
    EXPECT_EQ(4u, table->Conn_Port[0]);
    EXPECT_EQ(5u, table->Conn_Countdown[3]); // the old slot keeps counting down
}

TEST_F(Conn_Supervision, Full_Table_Leaves_The_Next_Connection_Unsupervised_And_Says_So) {
    for (uint32_t p = 1; p <= Conn_Slot_Count; ++p) ASSERT_TRUE(Set_Conn_Countdown(*table, "127.0.0.1", p, 5));
    EXPECT_FALSE(Set_Conn_Countdown(*table, "127.0.0.1", 60000, 5));
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) ASSERT_NE(60000u, table->Conn_Port[i]);
    // A connection that holds a slot is renewed; asking for no countdown needs no slot.
    EXPECT_TRUE(Set_Conn_Countdown(*table, "127.0.0.1", 7, 30));
    EXPECT_TRUE(Set_Conn_Countdown(*table, "127.0.0.1", 60000, 0));
}

TEST_F(Conn_Supervision, Long_Address_Is_Not_Stored_And_Zero_Frees_The_Slot) {
    Set_Conn_Countdown(*table, "1.2.3.4", 7, 5);
    Set_Conn_Countdown(*table, "1.2.3.4", 7, 0);
    Set_Conn_Countdown(*table, "0000:0000:0000:1", 8, 5); // 16 characters: the slot keeps its old text
    EXPECT_STREQ("1.2.3.4", table->Conn_IP[0]);
    EXPECT_EQ(8u, table->Conn_Port[0]);
    Set_Conn_Countdown(*table, "1.2.3.4", 8, 0);
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_TRUE(Tick().empty());
}

// A connection that closes gives its slot back at once: connections that come and go never
// fill the table for the transmitters that stay.
TEST_F(Conn_Supervision, A_Closed_Connection_Frees_Only_Its_Own_Slots) {
    Set_Conn_Countdown(*table, "10.0.0.1", 5000, 5);  // slot 0
    Set_Conn_Countdown(*table, "10.0.0.12", 5001, 5); // slot 1
    Set_Conn_Countdown(*table, "10.0.0.1", 5001, 5);  // slot 2: same address, another port
    Set_Conn_Countdown(*table, "10.0.0.1", 5000, 0);   // a renewal now takes slot 0 ...
    Set_Conn_Countdown(*table, "10.0.0.12", 5001, 30); // ... so this peer holds slots 0 and 1
    Free_Conn_Slots(*table, "10.0.0.12", 5001);
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_EQ(0u, table->Conn_Countdown[1]);
    EXPECT_EQ(0u, table->Conn_Port[1]);
    EXPECT_EQ(5u, table->Conn_Countdown[2]);
    // The address must be the slot's own, not one that merely contains it.
    Free_Conn_Slots(*table, "10.0.0.10", 5001);
    EXPECT_EQ(5u, table->Conn_Countdown[2]);

    for (uint32_t i = 0; i < 10000; ++i) { // connect and close, many times the table's size
        ASSERT_TRUE(Set_Conn_Countdown(*table, "127.0.0.1", 10000 + i % 50000, 5));
        Free_Conn_Slots(*table, "127.0.0.1", 10000 + i % 50000);
    }
    for (uint32_t i = 0; i < Conn_Slot_Count - 1; ++i)
        ASSERT_TRUE(Set_Conn_Countdown(*table, "127.0.0.2", 20000 + i, 5)) << i;
    EXPECT_FALSE(Set_Conn_Countdown(*table, "127.0.0.3", 1, 5)); // 2048 live: the next is refused
}

// The supervision's own close frees the slot through the disconnect: the tick must not count a
// free slot down (it would wrap to a countdown of four billion seconds).
TEST_F(Conn_Supervision, A_Slot_Freed_By_Its_Own_Close_Stays_Free) {
    Set_Conn_Countdown(*table, "10.0.0.5", 4000, 1);
    Conn_Countdown_Pass(*table, [&](uint32_t slot) {
        Free_Conn_Slots(*table, table->Conn_IP[slot], table->Conn_Port[slot]);
        return true;
    });
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_TRUE(Tick().empty());
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
}

} // namespace

namespace {

// The slot rules as a walk from slot 0: what the indexed table must do in every case.
struct TWalked_Table {
    char ip[Conn_Slot_Count][16] = {};
    uint32_t port[Conn_Slot_Count] = {};
    uint32_t countdown[Conn_Slot_Count] = {};

    bool Matches(uint32_t i, const std::string &address, uint32_t p) const {
        return port[i] == p && address.find(std::string(ip[i], strnlen(ip[i], 16))) != std::string::npos;
    }
    bool Set(const std::string &address, uint32_t p, uint32_t seconds) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
            if (Matches(i, address, p)) {
                countdown[i] = seconds;
                return true;
            }
            if (countdown[i] == 0) {
                std::memset(ip[i], 0, 16);
                std::memcpy(ip[i], address.data(), address.size());
                port[i] = p;
                countdown[i] = seconds;
                return true;
            }
        }
        return seconds == 0;
    }
    void Free(const std::string &address, uint32_t p) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (countdown[i] != 0 && port[i] == p && address == std::string(ip[i], strnlen(ip[i], 16))) {
                countdown[i] = port[i] = 0;
                ip[i][0] = 0;
            }
    }
    void Pass(const std::function<bool(uint32_t)> &close) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
            if (countdown[i] == 0) continue;
            if (countdown[i] == 1 && close(i)) {
                port[i] = 0;
                ip[i][0] = 0;
            }
            if (countdown[i] != 0) --countdown[i];
        }
    }
};

} // namespace

// Addresses that are substrings of others ("1.2.3.4" within "11.2.3.45"), ports shared by many
// peers, slots that ran out without their connection and a full table: the index must pick the
// slot the walk picks, every time.
TEST_F(Conn_Supervision, The_Index_Picks_The_Slot_A_Walk_From_Slot_0_Picks) {
    auto walked = std::make_unique<TWalked_Table>();
    const std::vector<std::string> addresses = {"1.2.3.4", "11.2.3.45", "1.2.3.45", "10.0.0.1", "127.0.0.1", ""};
    std::mt19937 random(20261214);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int step = 0; step < 60000; ++step) {
        const std::string &address = addresses[pick(addresses.size())];
        // Few ports (slots found again) and many (a table that fills); 0: a connection already gone.
        const uint32_t port = static_cast<uint32_t>(pick(2) == 0 ? pick(40) : pick(3000));
        const uint32_t seconds = static_cast<uint32_t>(pick(4)) * 2; // 0, 2, 4, 6
        switch (pick(20)) {
        case 0:
            Free_Conn_Slots(*table, address, port);
            walked->Free(address, port);
            break;
        case 1: {
            // Some connections that run out are still there to be closed, some are not.
            const bool found = pick(2) == 0;
            Conn_Countdown_Pass(*table, [&](uint32_t) { return found; });
            walked->Pass([&](uint32_t) { return found; });
            break;
        }
        default:
            ASSERT_EQ(walked->Set(address, port, seconds), Set_Conn_Countdown(*table, address, port, seconds))
                << "step " << step;
        }
        if (step % 1000 == 0 || step == 59999) {
            for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
                ASSERT_EQ(walked->countdown[i], table->Conn_Countdown[i]) << "step " << step << " slot " << i;
                ASSERT_EQ(walked->port[i], table->Conn_Port[i]) << "step " << step << " slot " << i;
                ASSERT_STREQ(walked->ip[i], table->Conn_IP[i]) << "step " << step << " slot " << i;
            }
        }
    }
}

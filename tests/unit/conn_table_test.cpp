#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <algorithm>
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
    // Two ticks that close nothing: the connections there now have had their chance to send a frame.
    void Age() {
        ASSERT_TRUE(Tick().empty());
        ASSERT_TRUE(Tick().empty());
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

TEST_F(Conn_Supervision, A_Slot_Stands_For_Exactly_One_Address_And_Port) {
    Set_Conn_Countdown(*table, "10.0.0.1", 5000, 5);
    struct Case { const char *ip; uint32_t port; bool match; };
    for (Case c : {Case{"10.0.0.1", 5000, true}, Case{"10.0.0.12", 5000, false}, Case{"110.0.0.1", 5000, false},
                   Case{"10.0.0.", 5000, false}, Case{"", 5000, false}, Case{"10.0.0.1", 5001, false},
                   Case{"10.0.0.2", 5000, false}}) {
        EXPECT_EQ(c.match, Conn_Matches(*table, 0, c.ip, c.port)) << c.ip << ":" << c.port;
    }
}

// Two peers whose addresses differ only by a trailing digit, on the same port: each has its own
// slot, the close of one leaves the other's, and the other is still closed when its time is up.
TEST_F(Conn_Supervision, Peers_Whose_Addresses_Contain_One_Another_Keep_Their_Own_Slots) {
    Set_Conn_Countdown(*table, "127.0.0.1", 40000, 5);
    Set_Conn_Countdown(*table, "127.0.0.10", 40000, 5);
    EXPECT_STREQ("127.0.0.1", table->Conn_IP[0]);
    EXPECT_STREQ("127.0.0.10", table->Conn_IP[1]);
    Set_Conn_Countdown(*table, "127.0.0.10", 40000, 3); // a renewal finds its own slot
    EXPECT_EQ(5u, table->Conn_Countdown[0]);
    EXPECT_EQ(3u, table->Conn_Countdown[1]);

    Free_Conn_Slots(*table, "127.0.0.1", 40000);
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_EQ(3u, table->Conn_Countdown[1]);
    Free_Conn_Slots(*table, "127.0.0.100", 40000);
    EXPECT_EQ(3u, table->Conn_Countdown[1]);

    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(Tick().empty());
    std::vector<Closed> closed = Tick();
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ("127.0.0.10", closed[0].ip);
    EXPECT_EQ(40000u, closed[0].port);
}

// A connection that moves to an earlier free slot leaves its old slot free: that slot would
// otherwise run out and close the connection while it is in use.
TEST_F(Conn_Supervision, A_Free_Slot_Before_The_Own_One_Wins_And_The_Slot_Left_Is_Freed) {
    for (uint32_t p = 1; p <= 4; ++p) Set_Conn_Countdown(*table, "10.0.0.9", p, 5);
    Set_Conn_Countdown(*table, "10.0.0.9", 1, 0); // slot 0 ran out
    Set_Conn_Countdown(*table, "10.0.0.9", 4, 30);
    EXPECT_EQ(30u, table->Conn_Countdown[0]);
    EXPECT_EQ(4u, table->Conn_Port[0]);
    EXPECT_EQ(0u, table->Conn_Countdown[3]);
    EXPECT_EQ(0u, table->Conn_Port[3]);

    // The probe: a connection closes, a transmitter that came right after renews into its slot
    // and goes on sending; no tick closes it while its countdown is renewed.
    Free_Conn_Slots(*table, "10.0.0.9", 2); // slot 1 free
    Set_Conn_Countdown(*table, "10.0.0.9", 3, 30, true); // moves from slot 2 to slot 1
    for (int tick = 0; tick < 100; ++tick) {
        ASSERT_TRUE(Tick().empty()) << "tick " << tick;
        Set_Conn_Countdown(*table, "10.0.0.9", 3, 30, true);
        Set_Conn_Countdown(*table, "10.0.0.9", 4, 30, true);
    }
    int held = 0;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) held += table->Conn_Countdown[i] != 0;
    EXPECT_EQ(2, held);
}

// A full table: the connection that arrives takes the slot of the oldest connection that never
// sent an accepted frame, which is closed first; in a table held by connections with accepted
// frames only, the slot of the one silent longest.
struct Full_Table_Case {
    const char *name;
    std::function<bool(uint32_t port)> accepted; // which connections have sent an accepted frame
    bool holder_frees;                            // the holder's close frees its slot, as a disconnect does
    bool aged;                                    // the connections have had their chance to send a frame
    std::vector<int> victims;                     // slot taken by each of two newcomers
};

class Full_Conn_Table : public Conn_Supervision, public ::testing::WithParamInterface<Full_Table_Case> {};

TEST_P(Full_Conn_Table, A_Newcomer_Takes_The_Slot_Of_The_Oldest_Connection_Without_An_Accepted_Frame) {
    const Full_Table_Case &c = GetParam();
    // Ports 1 to 2048 in slots 0 to 2047; then port 1 leaves and the newest, port 5000, takes
    // slot 0: the oldest connection (port 2) is in slot 1, not in slot 0.
    for (uint32_t p = 1; p <= Conn_Slot_Count; ++p) Set_Conn_Countdown(*table, "127.0.0.1", p, 5);
    Free_Conn_Slots(*table, "127.0.0.1", 1);
    Set_Conn_Countdown(*table, "127.0.0.1", 5000, 5);
    // Those with an accepted frame had one; every connection's latest chunk was refused.
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
        const uint32_t p = table->Conn_Port[i];
        if (c.accepted(p)) Set_Conn_Countdown(*table, "127.0.0.1", p, 30, true);
        Set_Conn_Countdown(*table, "127.0.0.1", p, 5, false);
    }
    if (c.aged) Age();

    for (size_t n = 0; n < c.victims.size(); ++n) {
        const uint32_t newcomer = 60000 + static_cast<uint32_t>(n);
        const int victim = c.victims[n];
        const uint32_t victim_port = table->Conn_Port[victim];
        std::vector<uint32_t> closed;
        Set_Conn_Countdown(*table, "127.0.0.1", newcomer, 5, false, [&](uint32_t slot) {
            closed.push_back(slot);
            if (c.holder_frees) Free_Conn_Slots(*table, table->Conn_IP[slot], table->Conn_Port[slot]);
        });
        int in_use = 0;
        int newcomer_slot = -1, victim_slot = -1;
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
            if (table->Conn_Countdown[i] == 0) continue;
            ++in_use;
            if (table->Conn_Port[i] == newcomer) newcomer_slot = static_cast<int>(i);
            if (table->Conn_Port[i] == victim_port) victim_slot = static_cast<int>(i);
        }
        EXPECT_EQ(static_cast<int>(Conn_Slot_Count), in_use) << "newcomer " << n;
        EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(victim)}, closed) << "newcomer " << n;
        EXPECT_EQ(victim, newcomer_slot) << "newcomer " << n;
        EXPECT_EQ(-1, victim_slot) << "newcomer " << n << ": the closed connection keeps no slot";
        EXPECT_EQ(5u, table->Conn_Countdown[victim]);
        EXPECT_FALSE(table->Conn_Accepted[victim]);
        // The newcomer is young: the next one closes it only when no other can be closed.
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Full_Conn_Table,
    ::testing::Values(
        Full_Table_Case{"nothing_accepted_the_oldest_goes_then_the_next", [](uint32_t) { return false; }, true, true, {1, 2}},
        Full_Table_Case{"a_holder_already_gone_leaves_its_slot_all_the_same", [](uint32_t) { return false; }, false, true,
                        {1, 2}},
        Full_Table_Case{"the_oldest_ones_with_accepted_frames_are_passed_over",
                        [](uint32_t p) { return p >= 2 && p <= 100; }, true, true, {100, 101}},
        // Renewed in slot order: of those with accepted frames, slot 1 is silent longest.
        Full_Table_Case{"the_newest_without_one_goes_then_the_silent_longest_rather_than_a_newcomer",
                        [](uint32_t p) { return p != 5000; }, true, true, {0, 1}},
        Full_Table_Case{"every_slot_with_accepted_frames_gives_up_the_silent_longest", [](uint32_t) { return true; },
                        true, true, {0, 1}},
        Full_Table_Case{"a_silent_holder_already_gone_leaves_its_slot_all_the_same", [](uint32_t) { return true; },
                        false, true, {0, 1}},
        // Connections that have not had their chance yet go only after those with accepted frames.
        Full_Table_Case{"young_ones_without_a_frame_are_passed_over_for_the_silent_longest",
                        [](uint32_t p) { return p >= 2 && p <= 100; }, true, false, {1, 2}},
        Full_Table_Case{"young_ones_all_without_a_frame_the_oldest_goes", [](uint32_t) { return false; }, true, false,
                        {1, 2}}),
    [](const ::testing::TestParamInfo<Full_Table_Case> &info) { return std::string(info.param.name); });

// Every connection has had a frame accepted: a newcomer takes the slot of the one silent longest,
// whatever its slot, its age or how long its countdown still runs; renewals and a countdown of 0
// work as ever.
TEST_F(Conn_Supervision, Full_Table_Of_Transmitters_Gives_Up_The_One_Silent_Longest) {
    for (uint32_t p = 1; p <= Conn_Slot_Count; ++p) Set_Conn_Countdown(*table, "127.0.0.1", p, 30, true);
    // Heard from in a shuffled order, with countdowns that do not follow it.
    std::vector<uint32_t> order;
    for (uint32_t p = 1; p <= Conn_Slot_Count; ++p) order.push_back(p);
    std::shuffle(order.begin(), order.end(), std::mt19937(31));
    for (uint32_t p : order) Set_Conn_Countdown(*table, "127.0.0.1", p, 5 + (p * 7919) % 3600, false);

    auto newcomer = [&](uint32_t port, uint32_t seconds) {
        std::vector<uint32_t> closed;
        Set_Conn_Countdown(*table, "127.0.0.2", port, seconds, false, [&](uint32_t slot) {
            closed.push_back(table->Conn_Port[slot]);
            Free_Conn_Slots(*table, table->Conn_IP[slot], table->Conn_Port[slot]);
        });
        return closed;
    };
    for (uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(std::vector<uint32_t>{order[n]}, newcomer(60000 + n, 5)) << "newcomer " << n;
        // Its frame is accepted: the next newcomer finds every connection with one again.
        Set_Conn_Countdown(*table, "127.0.0.2", 60000 + n, 30, true);
    }
    int newcomers = 0;
    for (uint32_t i = 0; i < Conn_Slot_Count; ++i) newcomers += std::string(table->Conn_IP[i]) == "127.0.0.2";
    EXPECT_EQ(3, newcomers);
    // A renewal sends it to the back of the line; asking for no countdown needs no slot.
    Set_Conn_Countdown(*table, "127.0.0.1", order[3], 30);
    EXPECT_EQ(std::vector<uint32_t>{order[4]}, newcomer(60100, 5));
    EXPECT_TRUE(newcomer(60101, 0).empty());
}

// A connection that moves to an earlier free slot stays as old and as trusted as it was.
TEST_F(Conn_Supervision, A_Connection_Moving_To_An_Earlier_Slot_Keeps_Its_Age_And_Its_Accepted_Frames) {
    for (uint32_t p = 1; p <= Conn_Slot_Count; ++p) Set_Conn_Countdown(*table, "127.0.0.1", p, 5);
    Age();
    Set_Conn_Countdown(*table, "127.0.0.1", 2, 30, true); // slot 1, the oldest
    Free_Conn_Slots(*table, "127.0.0.1", 1);               // slot 0 free
    Set_Conn_Countdown(*table, "127.0.0.1", 2, 5, false);  // a refused chunk: moves to slot 0
    Free_Conn_Slots(*table, "127.0.0.1", 3);               // slot 2 free
    Set_Conn_Countdown(*table, "127.0.0.1", 4, 5, false);  // the oldest without one: moves to slot 1
    ASSERT_EQ(2u, table->Conn_Port[0]);
    ASSERT_EQ(4u, table->Conn_Port[1]);
    EXPECT_EQ(0u, table->Conn_Countdown[2]);
    EXPECT_EQ(0u, table->Conn_Countdown[3]); // left by port 4
    Set_Conn_Countdown(*table, "127.0.0.1", 5001, 5);      // the newest fill the table again
    Set_Conn_Countdown(*table, "127.0.0.1", 5002, 5);
    std::vector<uint32_t> closed;
    Set_Conn_Countdown(*table, "127.0.0.1", 70001, 5, false, [&](uint32_t slot) {
        closed.push_back(slot);
        Free_Conn_Slots(*table, table->Conn_IP[slot], table->Conn_Port[slot]);
    });
    // Port 4 goes (port 2 is older, but has an accepted frame), and the newcomer takes its slot.
    EXPECT_EQ(std::vector<uint32_t>{1}, closed);
    EXPECT_EQ(70001u, table->Conn_Port[1]);
    EXPECT_EQ(2u, table->Conn_Port[0]);
    EXPECT_TRUE(table->Conn_Accepted[0]);
    EXPECT_EQ(5001u, table->Conn_Port[2]);
    EXPECT_EQ(5002u, table->Conn_Port[3]);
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
    Set_Conn_Countdown(*table, "10.0.0.12", 5001, 30); // ... so this peer moves there, leaving slot 1
    Free_Conn_Slots(*table, "10.0.0.12", 5001);
    EXPECT_EQ(0u, table->Conn_Countdown[0]);
    EXPECT_EQ(0u, table->Conn_Countdown[1]);
    EXPECT_EQ(0u, table->Conn_Port[1]);
    EXPECT_EQ(5u, table->Conn_Countdown[2]);
    // The address must be the slot's own, not one that merely contains it.
    Free_Conn_Slots(*table, "10.0.0.10", 5001);
    EXPECT_EQ(5u, table->Conn_Countdown[2]);

    for (uint32_t i = 0; i < 10000; ++i) { // connect and close, many times the table's size
        Set_Conn_Countdown(*table, "127.0.0.1", 10000 + i % 50000, 5);
        Free_Conn_Slots(*table, "127.0.0.1", 10000 + i % 50000);
    }
    Age();
    for (uint32_t i = 0; i < Conn_Slot_Count - 1; ++i)
        Set_Conn_Countdown(*table, "127.0.0.2", 20000 + i, 5, true);
    // 2048 live: the next takes the one slot without an accepted frame (slot 2).
    EXPECT_EQ(20000u, table->Conn_Port[0]);
    Set_Conn_Countdown(*table, "127.0.0.3", 1, 5);
    EXPECT_STREQ("127.0.0.3", table->Conn_IP[2]);
    EXPECT_EQ(1u, table->Conn_Port[2]);
    // That one is young now: the one after it takes the slot of the one silent longest, the
    // first of 127.0.0.2.
    Set_Conn_Countdown(*table, "127.0.0.3", 2, 5, true);
    EXPECT_STREQ("127.0.0.3", table->Conn_IP[0]);
    EXPECT_EQ(2u, table->Conn_Port[0]);
    EXPECT_EQ(1u, table->Conn_Port[2]);
    // Once it has had its chance without a frame accepted, it goes first.
    Age();
    Set_Conn_Countdown(*table, "127.0.0.3", 3, 5);
    EXPECT_EQ(3u, table->Conn_Port[2]);
    EXPECT_EQ(2u, table->Conn_Port[0]);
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
    bool accepted[Conn_Slot_Count] = {};
    uint64_t since[Conn_Slot_Count] = {};
    uint64_t heard[Conn_Slot_Count] = {};
    uint64_t next_stamp = 1;
    uint64_t young_from = 0, last_pass_stamp = 0;
    int evictions = 0;        // newcomers that took a slot of a full table
    int silent_evictions = 0; // of those, the ones that took a slot whose connection had an accepted frame

    bool Matches(uint32_t i, const std::string &address, uint32_t p) const {
        return port[i] == p && address == std::string(ip[i], strnlen(ip[i], 16));
    }
    void Take(uint32_t i, const std::string &address, uint32_t p, uint32_t seconds, bool accepted_frame,
              uint32_t own, uint64_t now) {
        if (address.size() <= 15) {
            std::memset(ip[i], 0, 16);
            std::memcpy(ip[i], address.data(), address.size());
        }
        port[i] = p;
        countdown[i] = seconds;
        accepted[i] = accepted_frame || (own < Conn_Slot_Count && accepted[own]);
        since[i] = own < Conn_Slot_Count ? since[own] : now;
        heard[i] = now;
        if (own < Conn_Slot_Count) { // the slot left behind is free
            countdown[own] = port[own] = 0;
            ip[own][0] = 0;
        }
    }
    void Set(const std::string &address, uint32_t p, uint32_t seconds, bool accepted_frame) {
        const uint64_t now = next_stamp++;
        uint32_t own = Conn_Slot_Count;
        for (uint32_t i = 0; i < Conn_Slot_Count && own == Conn_Slot_Count; ++i)
            if (countdown[i] != 0 && Matches(i, address, p)) own = i;
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
            if (i == own) {
                countdown[i] = seconds;
                accepted[i] = accepted[i] || accepted_frame;
                heard[i] = now;
                return;
            }
            if (countdown[i] == 0) {
                Take(i, address, p, seconds, accepted_frame, own, now);
                return;
            }
        }
        if (seconds == 0) return;
        // The oldest without an accepted frame that had its chance, else the silent longest of
        // those with one, else the oldest of the young.
        uint32_t victim = Conn_Slot_Count;
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (!accepted[i] && since[i] < young_from && (victim == Conn_Slot_Count || since[i] < since[victim])) victim = i;
        if (victim == Conn_Slot_Count) {
            for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
                if (accepted[i] && (victim == Conn_Slot_Count || heard[i] < heard[victim])) victim = i;
            silent_evictions += victim != Conn_Slot_Count;
        }
        if (victim == Conn_Slot_Count) {
            for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
                if (victim == Conn_Slot_Count || since[i] < since[victim]) victim = i;
        }
        ++evictions;
        Take(victim, address, p, seconds, accepted_frame, Conn_Slot_Count, now);
    }
    void Free(const std::string &address, uint32_t p) {
        for (uint32_t i = 0; i < Conn_Slot_Count; ++i)
            if (countdown[i] != 0 && Matches(i, address, p)) {
                countdown[i] = port[i] = 0;
                ip[i][0] = 0;
            }
    }
    void Pass(const std::function<bool(uint32_t)> &close) {
        young_from = last_pass_stamp;
        last_pass_stamp = next_stamp;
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
// peers, slots that ran out without their connection, accepted frames and a full table: the index
// must pick the slot the walk picks, every time.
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
        // Few chunks accepted (newcomers take the slots of those without), then most (a table
        // of transmitters: newcomers take the slots of those silent longest).
        const bool accepted = step < 40000 ? pick(8) == 0 : pick(8) != 0;
        // Frees and ticks come often (slots run out) or rarely (the table fills, newcomers take slots).
        const size_t kind = pick((step / 10000) % 2 == 1 ? 2000 : 20);
        if (kind == 0) {
            Free_Conn_Slots(*table, address, port);
            walked->Free(address, port);
        } else if (kind == 1) {
            // Some connections that run out are still there to be closed, some are not.
            const bool found = pick(2) == 0;
            Conn_Countdown_Pass(*table, [&](uint32_t) { return found; });
            walked->Pass([&](uint32_t) { return found; });
        } else {
            walked->Set(address, port, seconds, accepted);
            Set_Conn_Countdown(*table, address, port, seconds, accepted);
        }
        if (step % 1000 == 0 || step == 59999) {
            std::set<std::pair<std::string, uint32_t>> holders; // a connection holds one slot at most
            for (uint32_t i = 0; i < Conn_Slot_Count; ++i) {
                if (table->Conn_Countdown[i] != 0) {
                    ASSERT_TRUE(holders.insert({table->Conn_IP[i], table->Conn_Port[i]}).second)
                        << "step " << step << " slot " << i;
                }
                ASSERT_EQ(walked->countdown[i], table->Conn_Countdown[i]) << "step " << step << " slot " << i;
                ASSERT_EQ(walked->port[i], table->Conn_Port[i]) << "step " << step << " slot " << i;
                ASSERT_STREQ(walked->ip[i], table->Conn_IP[i]) << "step " << step << " slot " << i;
                if (table->Conn_Countdown[i] != 0) {
                    ASSERT_EQ(walked->accepted[i], table->Conn_Accepted[i]) << "step " << step << " slot " << i;
                }
            }
        }
    }
    EXPECT_GT(walked->evictions, 100); // the full table was reached, again and again
    EXPECT_GT(walked->silent_evictions, 10) << walked->evictions;
}

// The account index against the linear scan it replaces: every look-up must give what the scan
// gives, through new accounts, repeats, removals, wipes, loads of files with holes and duplicate
// accounts, and a full table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/object_index.h"
#include "app/stores.h"
#include "app/event_store.h"
#include "app/object_table.h"
#include "common/temp_dir.h"

namespace {

struct TScan_Result {
    uint32_t index;
    bool is_new;
};

// The table's own rule, as it was before the index: stops at the first free entry or the
// account; without either, the first entry of the lowest time below rx_time, else entry 0.
TScan_Result Scan(const TDC9_Object *table, const char *account, int64_t rx_time) {
    uint32_t candidate = 0;
    int64_t minimum = rx_time;
    for (uint32_t i = 0; i < Object_Count; ++i) {
        const TDC9_Object &o = table[i];
        if (o.Rx_Time == 0) return {i, true};
        if (std::strncmp(o.Account, account, sizeof o.Account) == 0) return {i, false};
        if (o.Rx_Time < minimum) {
            minimum = o.Rx_Time;
            candidate = i;
        }
    }
    return {candidate, true};
}

// The output thread's re-find of a reported account: ahead of the first free entry only.
uint32_t Scan_Account(const TDC9_Object *table, const char *account) {
    for (uint32_t j = 0; j < Object_Count && table[j].Rx_Time != 0; ++j)
        if (std::strncmp(table[j].Account, account, sizeof table[j].Account) == 0) return j;
    return Object_Count;
}

class Object_Index_Random : public ::testing::Test {
protected:
    void SetUp() override {
        table = std::make_unique<TDC9_Object[]>(Object_Count);
        // No file: the updates change memory only, as with a removed latevn.dat.
        store = std::make_unique<TObject_Store>(table.get());
        store->Set_Path(dir.Path("absent/latevn.dat"));
    }

    // An account field as a frame or a file may hold it: usually a short text, sometimes all
    // 17 characters without an end, sometimes with bytes after its end that the compare ignores.
    void Account(std::mt19937 &rng, uint32_t pool, char (&out)[17]) {
        std::memset(out, 0, sizeof out);
        const uint32_t n = std::uniform_int_distribution<uint32_t>(0, pool - 1)(rng);
        const uint32_t shape = n % 23;
        if (shape == 0) {
            // The whole field, no terminator: the last character differs by n.
            std::memset(out, 'F', sizeof out);
            std::snprintf(out, sizeof out, "%016u", n);
            out[16] = static_cast<char>('A' + n % 26);
        } else {
            std::snprintf(out, sizeof out, "%X", n);
            if (shape == 1) std::memcpy(out + 10, "TAIL", 4); // after the end: the same account
        }
    }

    void Check_Find(const char (&account)[17], int64_t rx_time) {
        const TScan_Result want = Scan(table.get(), account, rx_time);
        const TObject_Index::TFound got = store->Find(account, rx_time);
        ASSERT_EQ(want.index, got.Index) << "account " << std::string(account, strnlen(account, 17)) << " at " << rx_time;
        ASSERT_EQ(want.is_new, got.Is_New);
        ASSERT_EQ(Scan_Account(table.get(), account), store->Find_Account(account));
    }

    // A frame for account at rx_time, through the receiver's update.
    void Frame(const char (&account)[17], int64_t rx_time) {
        Check_Find(account, rx_time);
        const TScan_Result want = Scan(table.get(), account, rx_time);
        if (want.is_new && table[want.index].Rx_Time != 0) ++replaced;
        TDC9_Event rec{};
        std::memcpy(rec.Account, account, sizeof rec.Account);
        std::strcpy(rec.Event_Code, "1130");
        ASSERT_EQ(want.index, store->Update_Object(rec, "[Q5]", rx_time).Value);
    }

    // latevn.dat as another run or a damaged disk may leave it: holes, duplicate accounts, free
    // entries that still name an account, any time (negative ones too), then loaded.
    void Load_Random_File(std::mt19937 &rng, uint32_t pool) {
        std::vector<char> image(Object_Table_Image_Size, 0);
        const uint32_t used = std::uniform_int_distribution<uint32_t>(0, Object_Count)(rng);
        const uint32_t hole_every = std::uniform_int_distribution<uint32_t>(0, 40)(rng);
        for (uint32_t i = 0; i < used; ++i) {
            TDC9_Object o{};
            Account(rng, pool, o.Account);
            const bool hole = hole_every != 0 && rng() % hole_every == 0;
            o.Rx_Time = hole ? 0 : std::uniform_int_distribution<int64_t>(-5, 3000)(rng);
            if (o.Rx_Time == 0 && !hole) o.Rx_Time = 1;
            o.Ping_Timeout_Min = 6;
            std::memcpy(image.data() + 88 * i, &o, 88);
        }
        Write_File(dir.Path("load.dat"), image);
        Load_Object_Table(dir.Path("load.dat"), table.get());
        store->Reindex();
    }

    Temp_Dir dir{"korvel_index"};
    std::unique_ptr<TDC9_Object[]> table;
    std::unique_ptr<TObject_Store> store;
    uint32_t replaced = 0; // frames that took an entry in use: the full table's rule
};

TEST_F(Object_Index_Random, Every_Look_Up_Gives_What_The_Scan_Gives) {
    for (uint32_t seed : {1u, 2u, 3u, 20240607u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::memset(static_cast<void *>(table.get()), 0, Object_Table_Image_Size);
        store->Reindex();
        int64_t now = 1000;
        char account[17];
        replaced = 0;
        for (int op = 0; op < 2500; ++op) {
            const uint32_t kind = rng() % 100;
            if (kind < 55) {
                // A repeat from a few busy accounts, or any of many; the clock mostly goes on,
                // sometimes stands or steps back.
                Account(rng, kind < 30 ? 40 : 30000, account);
                now += static_cast<int64_t>(rng() % 5) - 1;
                ASSERT_NO_FATAL_FAILURE(Frame(account, now));
            } else if (kind < 58) {
                // A run of new accounts: the table fills and then gives its oldest entries away.
                for (int k = 0; k < 700; ++k) {
                    Account(rng, 30000, account);
                    ASSERT_NO_FATAL_FAILURE(Frame(account, ++now));
                }
            } else if (kind < 66) {
                // A time just below, at or just above the oldest entry's: a full table gives that
                // entry away only when it is older, else entry 0.
                int64_t oldest = INT64_MAX;
                for (uint32_t i = 0; i < Object_Count; ++i)
                    if (table[i].Rx_Time != 0 && table[i].Rx_Time < oldest) oldest = table[i].Rx_Time;
                if (oldest == INT64_MAX) oldest = now;
                Account(rng, 30000, account);
                ASSERT_NO_FATAL_FAILURE(Frame(account, oldest + static_cast<int64_t>(rng() % 3) - 1));
            } else if (kind < 78) {
                // The Object List deletes one entry (the later ones move up).
                uint32_t used = 0;
                while (used < Object_Count && table[used].Rx_Time != 0) ++used;
                const uint32_t at = std::uniform_int_distribution<uint32_t>(0, used == 0 ? 0 : used - 1)(rng);
                Remove_Object(table.get(), at);
                store->Reindex();
            } else if (kind < 80) {
                std::memset(static_cast<void *>(table.get()), 0, Object_Table_Image_Size);
                store->Reindex();
            } else if (kind < 84) {
                Load_Random_File(rng, kind % 2 ? 50 : 30000);
            } else if (kind < 87) {
                // Entries written directly, as a test fills the table, then told.
                for (int k = 0; k < 5; ++k) {
                    TDC9_Object &o = table[rng() % Object_Count];
                    Account(rng, 60, o.Account);
                    o.Rx_Time = rng() % 4 == 0 ? 0 : now - static_cast<int64_t>(rng() % 100);
                }
                store->Reindex();
            } else {
                // Look-ups alone, of accounts likely present.
                Account(rng, 60, account);
                ASSERT_NO_FATAL_FAILURE(Check_Find(account, now));
            }
        }
        EXPECT_GT(replaced, 500u); // the full table's rule was met often enough to count
    }
}

} // namespace

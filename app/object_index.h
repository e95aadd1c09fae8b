// The object table's entries by account: the look-up of a frame's account costs the same with
// 10 or 10,000 objects, and gives exactly the entry the table's linear scan gives.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/records.h"

class TObject_Index {
public:
    struct TFound {
        uint32_t Index;
        bool Is_New; // a free entry, or the oldest one given to the account
    };

    // Indexes table (Object_Count entries) anew: after a load, a wipe, a removal that moved
    // entries, or any write to Rx_Time or Account that was not told through Note.
    void Rebuild(const TDC9_Object *table);

    // Entry index's Rx_Time or Account may have changed.
    void Note(const TDC9_Object *table, uint32_t index);

    // What the scan gives for account at rx_time: it stops at the first free entry or the first
    // entry holding the account; without either, the first entry of the lowest Rx_Time below
    // rx_time is replaced, else entry 0. A hit that does not hold what the index holds (the table
    // was written behind its back) rebuilds the index first.
    TFound Find(const TDC9_Object *table, const char (&account)[17], int64_t rx_time);

    // The first entry ahead of the first free one that holds account, else Object_Count.
    uint32_t Find_Account(const TDC9_Object *table, const char (&account)[17]);

private:
    // An account as the scan compares it: up to 17 characters, ending at the first zero.
    using TKey = std::array<char, 17>;
    struct TKey_Hash {
        size_t operator()(const TKey &k) const noexcept;
    };
    static TKey Key_Of(const char (&account)[17]);

    struct TAnswer {
        TFound Found;
        bool Sound; // every entry it rests on holds what the index says
    };
    TAnswer Look_Up(const TDC9_Object *table, const TKey &key, int64_t rx_time) const;
    void Add(uint32_t index);
    void Drop(uint32_t index);

    bool Built_ = false;
    // What the index holds of each entry.
    std::vector<TKey> Keys_;
    std::vector<int64_t> Times_;
    // The entries in use holding each account, in table order.
    std::unordered_map<TKey, std::vector<uint32_t>, TKey_Hash> Accounts_;
    std::set<uint32_t> Free_;
    // The entries in use by (Rx_Time, index): the first is the one a full table gives away.
    std::set<std::pair<int64_t, uint32_t>> Oldest_;
};

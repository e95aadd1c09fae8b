/*
 * Keeps, beside the object table, each entry's account key and Rx_Time, the used entries of each
 * account in index order, the free entries (Rx_Time 0) and the used entries ordered by (Rx_Time,
 * index). Rebuild fills all of these from the table. Note keeps one entry current, by Drop then
 * Add or by moving only its place in Oldest_. Look_Up checks every entry its answer rests on
 * against the table, and Find rebuilds once when that check fails.
 */
#include "app/object_index.h"

#include <algorithm>
#include <cstring>
#include <functional>

size_t TObject_Index::TKey_Hash::operator()(const TKey &k) const noexcept {
    return std::hash<std::string_view>()(std::string_view(k.data(), k.size()));
}

TObject_Index::TKey TObject_Index::Key_Of(const char (&account)[17]) {
    TKey key{};
    // Bytes after the first zero stay zero, so they never affect equality or the hash.
    for (size_t i = 0; i < key.size() && account[i] != '\0'; ++i) key[i] = account[i];
    return key;
}

void TObject_Index::Rebuild(const TDC9_Object *table) {
    Keys_.assign(Object_Count, TKey{});
    Times_.assign(Object_Count, 0);
    Accounts_.clear();
    Free_.clear();
    Oldest_.clear();
    for (uint32_t i = 0; i < Object_Count; ++i) {
        Keys_[i] = Key_Of(table[i].Account);
        Times_[i] = table[i].Rx_Time;
        Add(i);
    }
    Built_ = true;
}

void TObject_Index::Add(uint32_t i) {
    // A free entry goes only to Free_; Rebuild adds indices in ascending order, so the end hint
    // fits.
    if (Times_[i] == 0) {
        Free_.insert(Free_.end(), i);
        return;
    }
    std::vector<uint32_t> &at = Accounts_[Keys_[i]];
    // Sorted insertion makes front() the lowest index, the one a scan from entry 0 meets first.
    at.insert(std::lower_bound(at.begin(), at.end(), i), i);
    Oldest_.emplace(Times_[i], i);
}

void TObject_Index::Drop(uint32_t i) {
    if (Times_[i] == 0) {
        Free_.erase(i);
        return;
    }
    const auto found = Accounts_.find(Keys_[i]);
    if (found != Accounts_.end()) {
        std::vector<uint32_t> &at = found->second;
        const auto it = std::lower_bound(at.begin(), at.end(), i);
        if (it != at.end() && *it == i) at.erase(it);
        if (at.empty()) Accounts_.erase(found);
    }
    Oldest_.erase({Times_[i], i});
}

void TObject_Index::Note(const TDC9_Object *table, uint32_t i) {
    if (!Built_) {
        Rebuild(table);
        return;
    }
    if (i >= Object_Count) return;
    const int64_t time = table[i].Rx_Time;
    const TKey key = Key_Of(table[i].Account);
    if (key == Keys_[i]) {
        if (time == Times_[i]) return;
        // A repeat of a known account, once per frame: only its place among the oldest moves,
        // to the end as a rule (the newest time).
        if (time != 0 && Times_[i] != 0) {
            auto node = Oldest_.extract({Times_[i], i});
            Times_[i] = time;
            if (node.empty()) {
                Oldest_.emplace(time, i);
            } else {
                node.value().first = time;
                Oldest_.insert(Oldest_.end(), std::move(node));
            }
            return;
        }
    }
    Drop(i);
    Keys_[i] = key;
    Times_[i] = time;
    Add(i);
}

TObject_Index::TAnswer TObject_Index::Look_Up(const TDC9_Object *table, const TKey &key, int64_t rx_time) const {
    const uint32_t first_free = Free_.empty() ? Object_Count : *Free_.begin();
    // A lowest free entry that now has a time means the table was written behind the index.
    if (first_free < Object_Count && table[first_free].Rx_Time != 0) return {{0, false}, false};
    const auto found = Accounts_.find(key);
    if (found != Accounts_.end() && !found->second.empty()) {
        const uint32_t at = found->second.front();
        const TDC9_Object &o = table[at];
        if (o.Rx_Time == 0 || o.Rx_Time != Times_[at] || Key_Of(o.Account) != key) return {{0, false}, false};
        // An entry beyond the first free one is never reached by the scan: with the account at 7
        // and entry 3 free, the answer is 3, as new.
        if (at < first_free) return {{at, false}, true};
    }
    if (first_free < Object_Count) return {{first_free, true}, true};
    // Full, and the account is not in it.
    if (Oldest_.empty()) return {{0, false}, false};
    const auto [time, at] = *Oldest_.begin();
    if (table[at].Rx_Time != time) return {{0, false}, false};
    // With the oldest time 100 at entry 42, rx_time 150 gives 42 and rx_time 90 gives entry 0,
    // both as new.
    return {{time < rx_time ? at : 0, true}, true};
}

TObject_Index::TFound TObject_Index::Find(const TDC9_Object *table, const char (&account)[17], int64_t rx_time) {
    if (!Built_) Rebuild(table);
    const TKey key = Key_Of(account);
    TAnswer answer = Look_Up(table, key, rx_time);
    if (!answer.Sound) {
        // Only one rebuild: the second answer is returned whether sound or not.
        Rebuild(table);
        answer = Look_Up(table, key, rx_time);
    }
    return answer.Found;
}

uint32_t TObject_Index::Find_Account(const TDC9_Object *table, const char (&account)[17]) {
    // The look-up for the latest time there is never gives an entry away unless it is new.
    const TFound found = Find(table, account, INT64_MAX);
    return found.Is_New ? Object_Count : found.Index;
}

// Storing an accepted message: the account's object (memory and latevn.dat) and the event ring.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/object_index.h"
#include "app/records.h"
#include "platform/sync.h"

// The value of the first occurrence of tag ("[Q" or "[B") in the extended data: up to 16 digits
// and dots following it (a view into extended_data). No value when the tag does not occur.
std::optional<std::string_view> Extended_Tag_Value(std::string_view extended_data, const char tag[2]);

// The signal level of a "[Q" value: the low 8 bits of its decimal value, or no level when the
// text is empty or no 32-bit integer (a dot, or too large).
std::optional<uint8_t> Signal_Level_Of(std::string_view value);

struct TObject_Store {
    TDC9_Object *table;          // Object_Count entries
    std::string objects_file;    // latevn.dat
    platform::TMutex *file_lock; // held around the look-up and the entry's change and write
    TObject_Index *index;        // table's index, used and kept under file_lock
};

// Updates (or creates) the record's account in the object table and writes that entry to the file;
// fills the record's Rx_Time, Status, Signal_Level and Ip_Text as stored. Returns the entry index.
uint32_t Update_Object(TDC9_Event &rec, std::string_view extended_data, int64_t rx_time, const TObject_Store &store);

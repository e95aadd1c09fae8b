// What the Event List and the Object List show, and the ping supervision of the objects: plain
// rules over the stores, without windows, so they run (and are measured) on their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/object_table.h"
#include "app/records.h"

// One cell text: 8-bit, NUL-terminated. The longest text a record can give is 22 characters.
constexpr size_t List_Cell_Size = 32;
struct TList_Cell {
    char Text[List_Cell_Size];
};

// ---- Event List ----------------------------------------------------------------------------

constexpr int Event_List_Columns = 10;
extern const char *const Event_List_Headers[Event_List_Columns];

struct TEvent_Row {
    TList_Cell Cells[Event_List_Columns];
};

// Grid row (1 .. 4096) of a slot: the newest record (slot W - 1) is row 1. W is used modulo 4096.
inline uint32_t Event_Grid_Row(uint32_t write_index, uint32_t slot) {
    return ((write_index - 1u - slot) & 0xFFFu) + 1u;
}

// The ten cell texts of one record.
void Event_Row_Texts(const TDC9_Event &e, TEvent_Row &row);

// Rebuilds the rows from the store: rows[r] is grid row r (rows has 4097 entries, row 0 is not
// used). Each slot is copied whole before its texts are made; an empty slot leaves its row as it
// was. Returns the number of records shown.
uint32_t Fill_Event_Rows(const TEvent_Block &block, TEvent_Row *rows);

// Column widths for a grid of width w (after the scroll bar deduction).
void Event_Column_Widths(int32_t w, int32_t (&widths)[Event_List_Columns]);

// ---- Object List ---------------------------------------------------------------------------

constexpr int Object_List_Columns = 11;
extern const char *const Object_List_Headers[Object_List_Columns];

struct TObject_Row {
    TList_Cell Cells[Object_List_Columns];
    uint8_t Flags; // of the entry at the refresh: the row's colours
};

// Cell texts of columns 0-9 of a used entry (column 10 is not touched).
void Object_Row_Texts(const TDC9_Object &o, TObject_Row &row);

// Rebuilds the rows from the table: rows[r] is grid row r (rows has 10,001 entries). A free entry
// leaves its row as it was, except that an empty table empties columns 0-9 of row 1. Sets the
// number of objects and the grid's row count (header included; 2 for an empty table).
void Fill_Object_Rows(const TDC9_Object *table, TObject_Row *rows, uint32_t &objects, uint32_t &row_count);

void Object_Column_Widths(int32_t w, int32_t (&widths)[Object_List_Columns]);

// ---- Ping supervision ------------------------------------------------------------------------

// The characters the time-out editor takes: digits and backspace.
inline bool Ping_Timeout_Key_Allowed(char c) { return (c >= '0' && c <= '9') || c == '\b'; }

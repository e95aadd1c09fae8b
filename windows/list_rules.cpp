#include "windows/list_rules.h"

#include <cstring>
#include <ctime>

const char *const Event_List_Headers[Event_List_Columns] = {
    "Time Received", "Receiver Number",   "Line Number", "Account Number", "Qualifier + Event",
    "Group / Partition", "Zone / User", "IP Address",  "Signal Quality", "Status"};

const char *const Object_List_Headers[Object_List_Columns] = {
    "Time / Date",       "Account Number", "Receiver Number", "Line Number",  "Qualifier + Event", "Group / Partition",
    "Zone / User",       "IP Address",     "Signal Quality",  "Ping Timeout", ""};

namespace {

// Builds a cell text without the C library's formatting, which would be most of a refresh's time.
class TCell_Writer {
public:
    explicit TCell_Writer(TList_Cell &cell) : p_(cell.Text), end_(cell.Text + sizeof cell.Text - 1) {}
    ~TCell_Writer() { *p_ = '\0'; }
    TCell_Writer &Text(const char *text, size_t n) {
        for (size_t i = 0; i < n && p_ < end_; ++i) *p_++ = text[i];
        return *this;
    }
    TCell_Writer &Text(const char *text) { return Text(text, std::strlen(text)); }
    // A fixed-width field up to its NUL or its width (a field that fills its width has no NUL).
    template <size_t N>
    TCell_Writer &Field(const char (&field)[N]) {
        return Text(field, strnlen(field, N));
    }
    TCell_Writer &Decimal(uint32_t v) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && p_ < end_) *p_++ = digits[--n];
        return *this;
    }
    // At least two digits (a value of 0-99 as the time fields have).
    TCell_Writer &Two(int v) {
        if (v < 0 || v > 99) return Signed(v);
        if (p_ < end_) *p_++ = static_cast<char>('0' + v / 10);
        if (p_ < end_) *p_++ = static_cast<char>('0' + v % 10);
        return *this;
    }
    TCell_Writer &Four(int v) {
        if (v < 0 || v > 9999) return Signed(v);
        Two(v / 100);
        return Two(v % 100);
    }

private:
    TCell_Writer &Signed(int v) {
        if (v < 0) Text("-", 1);
        return Decimal(v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    char *p_;
    char *const end_;
};

bool Is_Link_Test(const char (&code)[5]) { return std::strncmp(code, "NULL", sizeof code) == 0; }

// " PING" for a link test, else the Contact ID qualifier digit and the event code.
void Put_Event_Code(TList_Cell &cell, const char (&code)[5]) {
    TCell_Writer w(cell);
    if (Is_Link_Test(code)) {
        w.Text(" PING");
        return;
    }
    w.Text(" ").Decimal(static_cast<uint32_t>(code[0] & 0x0F)).Text("   ").Text(code + 1, strnlen(code + 1, 4));
}

// The local time of a stored time, hh:mm:ss, the separator, yyyy-mm-dd; a time the C library
// cannot convert (only a damaged file holds one) gives an empty cell.
void Put_Local_Time(TList_Cell &cell, int64_t stored, const char *before, const char *between) {
    const time_t t = static_cast<time_t>(stored);
    struct tm lt;
    TCell_Writer w(cell);
    if (localtime_r(&t, &lt) == nullptr) return;
    w.Text(before).Two(lt.tm_hour).Text(":").Two(lt.tm_min).Text(":").Two(lt.tm_sec).Text(between);
    w.Four(lt.tm_year + 1900).Text("-").Two(lt.tm_mon + 1).Text("-").Two(lt.tm_mday);
}

void Clear(TList_Cell &cell) { cell.Text[0] = '\0'; }

} // namespace

void Event_Row_Texts(const TDC9_Event &e, TEvent_Row &row) {
    TList_Cell *c = row.Cells;
    Put_Local_Time(c[0], e.Rx_Time, "   ", " ");
    TCell_Writer(c[1]).Text(" ").Field(e.Receiver_Nr);
    TCell_Writer(c[2]).Text(" ").Field(e.Line_Nr);
    TCell_Writer(c[3]).Text(" ").Field(e.Account);
    Put_Event_Code(c[4], e.Event_Code);
    TCell_Writer(c[5]).Text(" ").Field(e.Group);
    TCell_Writer(c[6]).Text(" ").Field(e.Zone);
    TCell_Writer(c[7]).Text(" ").Field(e.Ip_Text);
    if (e.Signal_Level <= 100) {
        TCell_Writer(c[8]).Decimal(e.Signal_Level);
    } else {
        Clear(c[8]);
    }
    const char *status = "Unknown";
    if (Is_Link_Test(e.Event_Code)) {
        status = "Not reportable";
    } else if ((e.Status & Evt_Stored) == 0) {
    } else if ((e.Status & Evt_Refused) != 0) {
        status = "Refused"; // given up, never delivered
    } else if ((e.Status & Evt_Reported) != 0) {
        status = "Reported"; // its mark may not be on disk yet
    } else {
        status = "Pending"; // forwarded from memory, written to korvel.dat or not
    }
    TCell_Writer(c[9]).Text(status);
}

uint32_t Fill_Event_Rows(const TEvent_Block &block, TEvent_Row *rows) {
    const uint32_t w = block.Write_Index;
    uint32_t shown = 0;
    for (uint32_t i = 0; i < Event_Slot_Count; ++i) {
        // The output thread may set status bits meanwhile: one row is one reading of its slot, the
        // status byte read apart as the atomic it is. The rest only this thread writes.
        TDC9_Event copy;
        std::memcpy(reinterpret_cast<char *>(&copy) + 1, reinterpret_cast<const char *>(&block.Slots[i]) + 1, sizeof copy - 1);
        copy.Status = Evt_Status(block.Slots[i]);
        if (copy.Status == 0) continue;
        Event_Row_Texts(copy, rows[Event_Grid_Row(w, i)]);
        ++shown;
    }
    return shown;
}

void Event_Column_Widths(int32_t w, int32_t (&widths)[Event_List_Columns]) {
    static constexpr int32_t share[Event_List_Columns] = {16, 6, 6, 16, 8, 6, 6, 12, 5, 17};
    for (int k = 0; k < Event_List_Columns; ++k) widths[k] = (w * share[k]) / 100;
}

void Object_Row_Texts(const TDC9_Object &o, TObject_Row &row) {
    TList_Cell *c = row.Cells;
    Put_Local_Time(c[0], o.Rx_Time, "", "   ");
    TCell_Writer(c[1]).Field(o.Account);
    TCell_Writer(c[2]).Field(o.Receiver_Nr);
    TCell_Writer(c[3]).Field(o.Line_Nr);
    Put_Event_Code(c[4], o.Event_Code);
    TCell_Writer(c[5]).Field(o.Group);
    TCell_Writer(c[6]).Field(o.Zone);
    TCell_Writer(c[7]).Field(o.Ip_Text);
    if (o.Signal_Level == Signal_None) {
        Clear(c[8]);
    } else {
        TCell_Writer(c[8]).Text(" ").Decimal(o.Signal_Level).Text(" %");
    }
    TCell_Writer(c[9]).Decimal(o.Ping_Timeout_Min).Text(" min");
}

void Fill_Object_Rows(const TDC9_Object *table, TObject_Row *rows, uint32_t &objects, uint32_t &row_count) {
    objects = 0;
    row_count = 2;
    for (uint32_t i = 0; i < Object_Count; ++i) {
        const TDC9_Object &o = table[i];
        TObject_Row &row = rows[i + 1];
        if (o.Rx_Time == 0) {
            if (i == 0) {
                for (int k = 0; k < 10; ++k) Clear(row.Cells[k]);
                row.Flags = 0;
            }
            continue;
        }
        Object_Row_Texts(o, row);
        row.Flags = Obj_Flags(o);
        ++objects;
        row_count = i + 2;
    }
}

void Object_Column_Widths(int32_t w, int32_t (&widths)[Object_List_Columns]) {
    static constexpr int32_t share[Object_List_Columns] = {17, 16, 6, 6, 6, 6, 6, 15, 5, 9, 6};
    for (int k = 0; k < Object_List_Columns; ++k) widths[k] = (w * share[k]) / 100;
}

#include "automation/mlr2_format.h"

#include <cstdio>
#include <cstring>

namespace {

// A fixed-width text field ends at its NUL, or at its end when it holds none.
template <size_t N>
int Field_Length(const char (&field)[N]) {
    return static_cast<int>(strnlen(field, N));
}

// Value of the decimal digits that begin a field; a field of seven digits stays far below
// the int range.
template <size_t N>
int Leading_Number(const char (&field)[N]) {
    int value = 0;
    for (size_t i = 0; i < N && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
    return value;
}

bool Is_Frame_Byte(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

template <size_t N>
size_t Mask_Field(char (&field)[N]) {
    size_t masked = 0;
    for (size_t i = 0; i < N && field[i] != '\0'; ++i) {
        if (Is_Frame_Byte(field[i])) continue;
        field[i] = MLR2_Placeholder;
        ++masked;
    }
    return masked;
}

} // namespace

size_t MLR2_Mask_Damaged(TDC9_Event &Event) {
    size_t masked = Mask_Field(Event.Receiver_Nr) + Mask_Field(Event.Line_Nr) + Mask_Field(Event.Account) +
                    Mask_Field(Event.Group) + Mask_Field(Event.Zone);
    if (std::memcmp(Event.Event_Code, "NULL", 5) != 0) masked += Mask_Field(Event.Event_Code);
    return masked;
}

size_t Format_MLR2_Line(char (&Line)[MLR2_Line_Size], const TDC9_Event &Event) {
    TDC9_Event rec;
    std::memcpy(&rec, &Event, sizeof rec);
    const size_t masked = MLR2_Mask_Damaged(rec);

    if (Field_Length(rec.Event_Code) > 0) {
        switch (rec.Event_Code[0]) {
        case '1': rec.Event_Code[0] = 'E'; break;
        case '3': rec.Event_Code[0] = 'R'; break;
        case '6': rec.Event_Code[0] = 'P'; break;
        default: break;
        }
    }
    int account_len = Field_Length(rec.Account);
    if (account_len > 4) account_len = 4;

    // "SG MLR2-DG" (0) and "SG MLR2000" (1) are the same bytes. Any other Report_Format value
    // (an edited list text stores -1, and korvel.cfg may hold any byte) gets the same line too:
    // a line the automation software cannot read would be refused again and again, and the
    // record, retried on every pass, would hold up every event behind it.
    std::snprintf(Line, MLR2_Line_Size, "5%.2d%.3d 18%.*s%.*s%.*s%.*s%c",
                  Leading_Number(rec.Receiver_Nr), Leading_Number(rec.Line_Nr),
                  account_len, rec.Account,
                  Field_Length(rec.Event_Code), rec.Event_Code,
                  Field_Length(rec.Group), rec.Group,
                  Field_Length(rec.Zone), rec.Zone,
                  MLR2_Terminator);
    return masked;
}

void Build_Heartbeat_Line(char (&Line)[MLR2_Line_Size], int8_t Test_Rec_Nr) {
    std::snprintf(Line, MLR2_Line_Size, "1%.2d000           @    %c", static_cast<int>(Test_Rec_Nr), MLR2_Terminator);
}

TDC9_Event Build_Supervision_Report(const TDC9_Object &Object) {
    TDC9_Event rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.Receiver_Nr, Object.Receiver_Nr, sizeof rec.Receiver_Nr);
    std::memcpy(rec.Line_Nr, Object.Line_Nr, sizeof rec.Line_Nr);
    std::memcpy(rec.Account, Object.Account, sizeof rec.Account);
    std::memcpy(rec.Event_Code, (Obj_Flags(Object) & Obj_Ping_Lost) ? "1350" : "3350", 5);
    std::memcpy(rec.Group, "01", 3);
    std::memcpy(rec.Zone, "000", 4);
    return rec;
}

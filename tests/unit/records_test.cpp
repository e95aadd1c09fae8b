/*
 * Pins the byte layout of the records kept on disk and in settings. Each test fills a record
 * through its fields, builds the expected image by hand at fixed offsets, and compares the two
 * with memcmp. Any change to a field's offset, width or packing therefore breaks a test. The last
 * test checks that the flag and status accessors keep the other bits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/records.h"

namespace {

// Copies N - 1 bytes, leaving out the literal's terminator. Terminators and gaps come from the
// zero-filled image.
template <size_t N>
void Put(std::vector<uint8_t> &img, size_t off, const char (&text)[N]) {
    std::memcpy(img.data() + off, text, N - 1);
}
template <typename T>
void Put_Int(std::vector<uint8_t> &img, size_t off, T v) {
    std::memcpy(img.data() + off, &v, sizeof v);
}

TEST(Record_Layout, Event_Record_Bytes_Match_Hand_Built_Image) {
    TDC9_Event e{};
    e.Status = 7;
    std::strcpy(e.Receiver_Nr, "12AB");
    std::strcpy(e.Line_Nr, "1");
    std::strcpy(e.Account, "1234567890ABCDEF");
    std::strcpy(e.Event_Code, "1130");
    std::strcpy(e.Group, "01");
    std::strcpy(e.Zone, "015");
    // Eight distinct bytes make a misplaced or overlapping field visible.
    e.Rx_Time = 0x0102030405060708LL;
    std::memcpy(e.Ip_Text, "192.168.100.200X", 16); // full width, no NUL
    e.Signal_Level = 0xA1B2C3D4u;

    // 80 bytes: Rx_Time sits 8-aligned at 48, Ip_Text is 16 bytes at 56, and Signal_Level at 72 is
    // followed by 4 zero bytes.
    std::vector<uint8_t> img(80, 0);
    img[0] = 7;
    Put(img, 1, "12AB");
    Put(img, 8, "1");
    Put(img, 15, "1234567890ABCDEF");
    Put(img, 32, "1130");
    Put(img, 37, "01");
    Put(img, 40, "015");
    Put_Int<int64_t>(img, 48, 0x0102030405060708LL);
    Put(img, 56, "192.168.100.200X");
    Put_Int<uint32_t>(img, 72, 0xA1B2C3D4u);

    ASSERT_EQ(0, std::memcmp(&e, img.data(), 80));
}

TEST(Record_Layout, Object_Record_Bytes_Match_Hand_Built_Image) {
    TDC9_Object o{};
    o.Rx_Time = 1700000000;
    std::strcpy(o.Account, "ABCDEF");
    std::strcpy(o.Receiver_Nr, "999999");
    std::strcpy(o.Line_Nr, "FFFFFF");
    std::strcpy(o.Event_Code, "NULL");
    std::strcpy(o.Group, "99");
    std::strcpy(o.Zone, "999");
    std::strcpy(o.Ip_Text, "10.0.0.1");
    o.Signal_Level = 200;
    o.Flags = Obj_Ping_Lost | Obj_Report_Pending;
    o.Ping_Timeout_Min = 70;
    o.Ping_Countdown_Sec = 4200;

    // 88 bytes. Signal_Level is a single byte here at 72, and the flags byte at 73 reads 3 for
    // both flags. Bytes 74 and 75 stay zero before the 32-bit time-out at 76.
    std::vector<uint8_t> img(88, 0);
    Put_Int<int64_t>(img, 0, 1700000000);
    Put(img, 8, "ABCDEF");
    Put(img, 25, "999999");
    Put(img, 32, "FFFFFF");
    Put(img, 39, "NULL");
    Put(img, 44, "99");
    Put(img, 47, "999");
    Put(img, 51, "10.0.0.1");
    img[72] = 200;
    img[73] = 3;
    Put_Int<uint32_t>(img, 76, 70);
    Put_Int<uint32_t>(img, 80, 4200);

    ASSERT_EQ(0, std::memcmp(&o, img.data(), 88));
}

TEST(Record_Layout, Settings_Record_Bytes_Match_Hand_Built_Image) {
    TReceiver_Settings s{};
    s.DC9_Port_Enable = 1;
    s.DC9_Port = 0x11223344;
    s.DC9_Conn_Timeout = 30;
    s.DC9_AES_Mode = AES_256;
    s.DC9_Encoding_Key[0] = 0xAA;
    s.DC9_Encoding_Key[31] = 0xBB;
    s.Mon_Port_Mode = Mon_Port_Serial;
    s.Mon_TCP_Role = TCP_Server;
    s.Mon_Port = 9999;
    s.Test_Rec_Nr = -56;
    std::strcpy(s.Out_IP, "127.0.0.1");
    std::strcpy(s.COM_Nr, "COM12");
    s.COM_Baud = 115200;
    s.Test_Heartbeat_Period = 30;
    s.Report_Format = -1;
    s.Time_Synch = 1;
    s.Format_Mark = 1602;
    s.Start_In_Background = 1;

    // 256 bytes, packed: DC9_Port is at unaligned offset 1 and Mon_Port at 50. The key takes bytes
    // 16 to 47. Signed values are stored as their byte, so -56 is 0xC8 and -1 is 0xFF.
    std::vector<uint8_t> img(256, 0);
    img[0] = 1;
    Put_Int<uint32_t>(img, 1, 0x11223344);
    Put_Int<uint32_t>(img, 5, 30);
    img[9] = 3;
    img[16] = 0xAA;
    img[47] = 0xBB;
    img[48] = 2;
    img[49] = 1;
    Put_Int<uint32_t>(img, 50, 9999);
    img[54] = static_cast<uint8_t>(-56);
    Put(img, 64, "127.0.0.1");
    Put(img, 80, "COM12");
    Put_Int<uint32_t>(img, 86, 115200);
    Put_Int<uint32_t>(img, 90, 30);
    img[94] = 0xFF;
    img[95] = 1;
    Put_Int<uint32_t>(img, 96, 1602);
    img[112] = 1;

    ASSERT_EQ(0, std::memcmp(&s, img.data(), 256));
}

TEST(Shared_Bytes, Flag_Changes_Touch_Only_Their_Bits) {
    TDC9_Object o{};
    Obj_Flags_Set(o, Obj_Ping_Lost);
    Obj_Flags_Set(o, Obj_Report_Pending);
    // Clearing Obj_Report_Pending after both sets must leave Obj_Ping_Lost in the shared byte.
    Obj_Flags_Clear(o, Obj_Report_Pending);
    EXPECT_EQ(Obj_Ping_Lost, Obj_Flags(o));
    TDC9_Event e{};
    Set_Evt_Status(e, 3);
    EXPECT_EQ(3, Evt_Status(e));
}

} // namespace

// The settings record, the event and object records: their layouts are the file images of
// korvel.cfg, korvel.dat and latevn.dat, so every offset is fixed and checked here.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Settings ------------------------------------------------------------------------------

enum TAES_Mode : uint8_t { AES_Off = 0, AES_128 = 1, AES_192 = 2, AES_256 = 3 };
enum TMon_Port_Mode : uint8_t { Mon_Port_Closed = 0, Mon_Port_TCP = 1, Mon_Port_Serial = 2 };
enum TMon_TCP_Role : uint8_t { TCP_Client = 0, TCP_Server = 1 };
enum TReport_Format : int8_t { Report_MLR2_DG = 0, Report_MLR2000 = 1 };

constexpr uint32_t Settings_Format_Mark = 1602;

#pragma pack(push, 1)
struct TReceiver_Settings {
    uint8_t DC9_Port_Enable;
    uint32_t DC9_Port;
    uint32_t DC9_Conn_Timeout;
    uint8_t DC9_AES_Mode;
    uint8_t Reserved_0A[6];
    uint8_t DC9_Encoding_Key[32];
    uint8_t Mon_Port_Mode;
    uint8_t Mon_TCP_Role;
    uint32_t Mon_Port;
    int8_t Test_Rec_Nr;
    uint8_t Reserved_37[9];
    char Out_IP[16];
    char COM_Nr[6];
    uint32_t COM_Baud;
    uint32_t Test_Heartbeat_Period;
    int8_t Report_Format;
    uint8_t Time_Synch;
    uint32_t Format_Mark;
    uint8_t Reserved_64[12];
    uint8_t Start_In_Background;
    uint8_t Reserved_71[143];
};
#pragma pack(pop)

static_assert(sizeof(TReceiver_Settings) == 256);
static_assert(offsetof(TReceiver_Settings, DC9_Port_Enable) == 0);
static_assert(offsetof(TReceiver_Settings, DC9_Port) == 1);
static_assert(offsetof(TReceiver_Settings, DC9_Conn_Timeout) == 5);
static_assert(offsetof(TReceiver_Settings, DC9_AES_Mode) == 9);
static_assert(offsetof(TReceiver_Settings, Reserved_0A) == 10);
static_assert(offsetof(TReceiver_Settings, DC9_Encoding_Key) == 16);
static_assert(offsetof(TReceiver_Settings, Mon_Port_Mode) == 48);
static_assert(offsetof(TReceiver_Settings, Mon_TCP_Role) == 49);
static_assert(offsetof(TReceiver_Settings, Mon_Port) == 50);
static_assert(offsetof(TReceiver_Settings, Test_Rec_Nr) == 54);
static_assert(offsetof(TReceiver_Settings, Reserved_37) == 55);
static_assert(offsetof(TReceiver_Settings, Out_IP) == 64);
static_assert(offsetof(TReceiver_Settings, COM_Nr) == 80);
static_assert(offsetof(TReceiver_Settings, COM_Baud) == 86);
static_assert(offsetof(TReceiver_Settings, Test_Heartbeat_Period) == 90);
static_assert(offsetof(TReceiver_Settings, Report_Format) == 94);
static_assert(offsetof(TReceiver_Settings, Time_Synch) == 95);
static_assert(offsetof(TReceiver_Settings, Format_Mark) == 96);
static_assert(offsetof(TReceiver_Settings, Reserved_64) == 100);
static_assert(offsetof(TReceiver_Settings, Start_In_Background) == 112);
static_assert(offsetof(TReceiver_Settings, Reserved_71) == 113);

// ---- Settings fields shared between threads ------------------------------------------------
// The output thread reads Mon_Port_Mode, Mon_TCP_Role, Test_Rec_Nr and Test_Heartbeat_Period
// while the main thread may change them; Report_Format is written the same way. Such a field is
// written only through Shared_Store (main thread) and read on another thread only through
// Shared_Load. A one-byte field is an atomic_ref. The u32 field sits at an offset of the packed
// record that no atomic may take (atomic_ref needs natural alignment), so it is copied byte by
// byte under a sequence count that the one writer makes odd while it writes; a reader retries
// until it saw the same even count before and after.
template <class T>
    requires(sizeof(T) == 1)
inline T Shared_Load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}
template <class T>
    requires(sizeof(T) == 1)
inline void Shared_Store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
// The u32 field is passed by its address, never bound to a reference or read as a uint32_t:
// both would assume an alignment the packed record does not give it.
uint32_t Shared_Load_U32(const void *field);
void Shared_Store_U32(void *field, uint32_t value);

// ---- Event store ---------------------------------------------------------------------------

constexpr uint8_t Evt_Stored = 1;
constexpr uint8_t Evt_On_Disk = 2;
constexpr uint8_t Evt_Reported = 4;
// Given up: the automation software refused the line again and again. Kept in the status byte
// like the reported mark (1 | 2 | 8 on disk), so korvel.dat keeps its layout.
constexpr uint8_t Evt_Refused = 8;
constexpr uint32_t Signal_None = 255;

struct TDC9_Event {
    uint8_t Status;
    char Receiver_Nr[7];
    char Line_Nr[7];
    char Account[17];
    char Event_Code[5];
    char Group[3];
    char Zone[4];
    uint8_t Pad_2C[4];
    int64_t Rx_Time;
    char Ip_Text[16];
    uint32_t Signal_Level;
    uint8_t Pad_4C[4];
};

static_assert(sizeof(TDC9_Event) == 80);
static_assert(offsetof(TDC9_Event, Status) == 0);
static_assert(offsetof(TDC9_Event, Receiver_Nr) == 1);
static_assert(offsetof(TDC9_Event, Line_Nr) == 8);
static_assert(offsetof(TDC9_Event, Account) == 15);
static_assert(offsetof(TDC9_Event, Event_Code) == 32);
static_assert(offsetof(TDC9_Event, Group) == 37);
static_assert(offsetof(TDC9_Event, Zone) == 40);
static_assert(offsetof(TDC9_Event, Pad_2C) == 44);
static_assert(offsetof(TDC9_Event, Rx_Time) == 48);
static_assert(offsetof(TDC9_Event, Ip_Text) == 56);
static_assert(offsetof(TDC9_Event, Signal_Level) == 72);
static_assert(offsetof(TDC9_Event, Pad_4C) == 76);

constexpr uint32_t Event_Slot_Count = 4096;

struct TEvent_Block {
    uint32_t Write_Index;
    TDC9_Event Slots[Event_Slot_Count];
};
constexpr uint32_t Event_Block_Image_Size = 4 + 80 * Event_Slot_Count; // 327,684
// In memory the slots sit 8-aligned after the index; korvel.dat packs them right after it,
// so file positions always come from Event_Slot_File_Offset, never from the struct.
static_assert(offsetof(TEvent_Block, Slots) == 8);
constexpr uint32_t Event_Slot_File_Offset(uint32_t slot) { return 4 + 80 * slot; }

// Whether an event with this status and code still waits for the automation software: stored,
// neither reported nor given up, and sendable (a link test is never sent, so it never waits).
// The bit Evt_On_Disk does not count: a record is forwarded whatever korvel.dat's state.
inline bool Evt_Waiting(uint8_t status, const char (&event_code)[5]) {
    if ((status & Evt_Stored) == 0 || (status & (Evt_Reported | Evt_Refused)) != 0) return false;
    return !(event_code[0] == 'N' && event_code[1] == 'U' && event_code[2] == 'L' && event_code[3] == 'L' &&
             event_code[4] == '\0');
}

// In memory Evt_On_Disk says that korvel.dat holds the slot as memory has it. The byte on disk
// for a status in memory: a final mark (reported, refused) as 1 | 2 | mark, whether or not it is
// written yet; anything else as stored (1), which a restart forwards again.
constexpr uint8_t Evt_Disk_Status(uint8_t status) {
    // A byte the program never writes (a damaged record loaded at start) stays as it was found.
    if ((status & Evt_Stored) == 0) return status;
    if ((status & (Evt_Reported | Evt_Refused)) != 0) return static_cast<uint8_t>(status | Evt_Stored | Evt_On_Disk);
    return static_cast<uint8_t>(status & ~Evt_On_Disk);
}

// The k-th oldest slot of the ring: the write index holds the oldest event, the slot before it
// the newest. Waiting events are forwarded in this order, so the slot the next frame needs is
// the first to be freed and the automation software gets events in the order they came.
constexpr uint32_t Ring_Slot(uint32_t write_index, uint32_t k) { return (write_index + k) % Event_Slot_Count; }

// ---- Object table --------------------------------------------------------------------------

constexpr uint8_t Obj_Ping_Lost = 1;
constexpr uint8_t Obj_Report_Pending = 2;

struct TDC9_Object {
    int64_t Rx_Time;
    char Account[17];
    char Receiver_Nr[7];
    char Line_Nr[7];
    char Event_Code[5];
    char Group[3];
    char Zone[4];
    char Ip_Text[16];
    uint8_t Reserved_43[5];
    uint8_t Signal_Level;
    uint8_t Flags;
    uint8_t Pad_4A[2];
    uint32_t Ping_Timeout_Min;
    uint32_t Ping_Countdown_Sec;
    uint8_t Pad_54[4];
};

static_assert(sizeof(TDC9_Object) == 88);
static_assert(offsetof(TDC9_Object, Rx_Time) == 0);
static_assert(offsetof(TDC9_Object, Account) == 8);
static_assert(offsetof(TDC9_Object, Receiver_Nr) == 25);
static_assert(offsetof(TDC9_Object, Line_Nr) == 32);
static_assert(offsetof(TDC9_Object, Event_Code) == 39);
static_assert(offsetof(TDC9_Object, Group) == 44);
static_assert(offsetof(TDC9_Object, Zone) == 47);
static_assert(offsetof(TDC9_Object, Ip_Text) == 51);
static_assert(offsetof(TDC9_Object, Reserved_43) == 67);
static_assert(offsetof(TDC9_Object, Signal_Level) == 72);
static_assert(offsetof(TDC9_Object, Flags) == 73);
static_assert(offsetof(TDC9_Object, Pad_4A) == 74);
static_assert(offsetof(TDC9_Object, Ping_Timeout_Min) == 76);
static_assert(offsetof(TDC9_Object, Ping_Countdown_Sec) == 80);
static_assert(offsetof(TDC9_Object, Pad_54) == 84);

// Seconds of a ping time-out in minutes; a time-out whose seconds do not fit 32 bits gives the
// longest countdown instead of a wrapped (short) one.
constexpr uint32_t Countdown_Of_Minutes(uint32_t minutes) {
    const uint64_t seconds = uint64_t{minutes} * 60u;
    return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

constexpr uint32_t Object_Count = 10000;
constexpr uint32_t Object_Table_Image_Size = 88 * Object_Count; // 880,000

// ---- Bytes shared by two threads ------------------------------------------------------------
// The status byte of an event and the flags of an object are changed by the main thread and
// by Monitoring_Thread: release on write, acquire on read, read-modify-write as one step.

inline uint8_t Evt_Status(const TDC9_Event &e) {
    return std::atomic_ref<const uint8_t>(e.Status).load(std::memory_order_acquire);
}
inline void Set_Evt_Status(TDC9_Event &e, uint8_t value) {
    std::atomic_ref<uint8_t>(e.Status).store(value, std::memory_order_release);
}
inline uint8_t Obj_Flags(const TDC9_Object &o) {
    return std::atomic_ref<const uint8_t>(o.Flags).load(std::memory_order_acquire);
}
inline void Obj_Flags_Set(TDC9_Object &o, uint8_t bits) {
    std::atomic_ref<uint8_t>(o.Flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline void Obj_Flags_Clear(TDC9_Object &o, uint8_t bits) {
    std::atomic_ref<uint8_t>(o.Flags).fetch_and(static_cast<uint8_t>(~bits), std::memory_order_acq_rel);
}

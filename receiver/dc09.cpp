#include "receiver/dc09.h"

#include <array>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "app/stores.h"
#include "platform/sys.h"
#include "receiver/aes.h"

namespace {

constexpr char Hex_Chars[] = "0123456789ABCDEF";

bool Is_Decimal(char c) { return c >= '0' && c <= '9'; }

void Random_Bytes(uint8_t *out, size_t size) {
    // Taken from the kernel a block at a time: a system call for each reply's few pad bytes
    // cost as much as the rest of the reply.
    thread_local uint8_t pool[4096];
    thread_local size_t left = 0;
    for (size_t got = 0; got < size;) {
        if (left == 0) {
            const platform::TSys_Result<size_t> n = platform::Sys_Getrandom(pool, sizeof pool);
            if (n.Ok()) {
                // The unused bytes sit at the end of the pool.
                std::memmove(pool + sizeof pool - n.Value, pool, n.Value);
                left = n.Value;
            } else {
                // No getrandom in this kernel: the library's own source of the same entropy.
                std::random_device source;
                for (; got < size; ++got) out[got] = static_cast<uint8_t>(source());
                return;
            }
        }
        const size_t take = std::min(left, size - got);
        uint8_t *from = pool + sizeof pool - left;
        std::memcpy(out + got, from, take);
        // Handed out once only.
        std::memset(from, 0, take);
        left -= take;
        got += take;
    }
}

// value in decimal, at least width characters with zeros after the sign (as printf's "%0*lld"),
// at out; the count written (at most 21).
size_t Put_Decimal(char *out, long long value, int width) {
    char digits[24];
    size_t n = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t pos = 0;
    if (value < 0) out[pos++] = '-';
    for (size_t k = n + pos; k < static_cast<size_t>(width); ++k) out[pos++] = '0';
    while (n > 0) out[pos++] = digits[--n];
    return pos;
}

// Characters from p up to the end of the text: its first NUL, or limit.
size_t Text_Left(const char *p, const char *limit) {
    return limit > p ? strnlen(p, static_cast<size_t>(limit - p)) : 0;
}

// The four characters of the CRC or LEN field; characters beyond the read count as NUL.
uint32_t Header_Field_Value(const char *p, const char *data_end) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p + k < data_end ? p[k] : '\0';
        v |= static_cast<uint32_t>(Hex_Digit_Value(c)) << (12 - 4 * k);
    }
    return v;
}

struct TMessage_Id {
    const char *Text; // with its closing quote
    size_t Length;
    bool Encrypted;
    bool Link_Test;
};

constexpr TMessage_Id Message_Ids[] = {
    {"ADM-CID\"", 8, false, false},
    {"NULL\"", 5, false, true},
    {"*ADM-CID\"", 9, true, false},
    {"*NULL\"", 6, true, true},
};

// The block operations of an AES mode with the schedule of the settings' key; AES_Off and
// unknown values have none.
struct TAES_Cipher {
    void (*Encrypt)(uint8_t *, const uint8_t *);
    void (*Decrypt)(uint8_t *, const uint8_t *);
    const uint8_t *Round_Keys;
};

// The schedule of the key this thread used last, expanded again only when the key or its
// length differs: the settings page may change either between any two frames, so the key is
// compared every time. The copy stays with the thread, as the stack copy did before.
const uint8_t *Round_Keys_Of(const uint8_t (&key)[sizeof TReceiver_Settings::DC9_Encoding_Key], int key_bits) {
    struct TSchedule {
        int Key_Bits = 0;
        uint8_t Key[sizeof key] = {};
        uint8_t Round_Keys[AES_Max_Round_Key_Bytes] = {};
    };
    thread_local TSchedule last;
    const size_t key_bytes = static_cast<size_t>(key_bits / 8);
    if (last.Key_Bits != key_bits || std::memcmp(last.Key, key, key_bytes) != 0) {
        AES_Key_Expansion(key, key_bits, last.Round_Keys);
        std::memcpy(last.Key, key, key_bytes);
        last.Key_Bits = key_bits;
    }
    return last.Round_Keys;
}

TAES_Cipher Cipher_Of(const TReceiver_Settings &settings) {
    switch (settings.DC9_AES_Mode) {
    case AES_128: return {AES128_Encrypt_Block, AES128_Decrypt_Block, Round_Keys_Of(settings.DC9_Encoding_Key, 128)};
    case AES_192: return {AES192_Encrypt_Block, AES192_Decrypt_Block, Round_Keys_Of(settings.DC9_Encoding_Key, 192)};
    case AES_256: return {AES256_Encrypt_Block, AES256_Decrypt_Block, Round_Keys_Of(settings.DC9_Encoding_Key, 256)};
    default: return {nullptr, nullptr, nullptr};
    }
}

// Reads the time stamp whose "_" is at u (text ending at limit at the latest). Returns where
// the trailer scan goes on: at the separator that failed, at the first year digit when the
// stamp was taken, or at the end of the text when the stamp is cut short by it.
char *Read_Time_Stamp(char *u, const char *limit, TDC9_Event &event) {
    const size_t rem = Text_Left(u, limit);
    auto at = [&](size_t i) { return i < rem ? u[i] : '\0'; };
    auto resume = [&](size_t i) { return u + std::min(i, rem); };

    if (at(3) != ':') return resume(3);
    const uint8_t hour = Two_Digit_Value(u + 1);
    if (hour > 23) return resume(3);
    if (at(6) != ':') return resume(6);
    const uint8_t minute = Two_Digit_Value(u + 4);
    if (at(9) != ',') return resume(9);
    const uint8_t second = Two_Digit_Value(u + 7);
    if (at(12) != '-') return resume(12);
    const uint8_t month = Two_Digit_Value(u + 10);
    if (at(15) != '-') return resume(15);
    const uint8_t day = Two_Digit_Value(u + 13);
    int year = 0;
    for (size_t i = 16; i < 20; ++i) {
        if (!Is_Decimal(at(i))) return resume(15);
        year = year * 10 + (u[i] - '0');
    }
    // Nothing after a time stamp is read. u[20] is the end of the text at the latest.
    u[20] = '\0';
    std::tm tm{};
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_isdst = 0;
    event.Rx_Time = static_cast<int64_t>(std::mktime(&tm));
    return u + 16;
}

// Extended-data sections and the time stamp after the Contact ID or the link test.
void Scan_Trailer(char *r, const char *limit, TDC9_Event &event, TDC9_Extended_Data &ext) {
    for (;;) {
        if (r >= limit || *r == '\0' || *r == '\r') return;
        ++r;
        if (*r == '[') {
            while (r < limit && *r != '\0' && *r != '\r' && *r != '_') {
                if (ext.Length < DC9_Extended_Data_Max) ext.Text[ext.Length++] = *r;
                ++r;
            }
            ext.Text[std::min(ext.Length, DC9_Extended_Data_Max)] = '\0';
        }
        if (*r == '_') r = Read_Time_Stamp(r, limit, event);
    }
}

} // namespace

namespace {
// The eight shift steps of one byte, done once per byte value at compile time.
constexpr std::array<uint16_t, 256> Crc16_Table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t crc = static_cast<uint16_t>(v);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        t[v] = crc;
    }
    return t;
}();
} // namespace

uint16_t DC9_Crc16_Update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ Crc16_Table[(crc ^ byte) & 0xFF]);
}

namespace {
// Table k: a byte's effect on the CRC when k more bytes follow it, so that eight bytes are one
// step of independent look-ups instead of a chain of eight.
constexpr std::array<std::array<uint16_t, 256>, 8> Crc16_Slices = [] {
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = Crc16_Table;
    for (size_t k = 1; k < 8; ++k)
        for (size_t v = 0; v < 256; ++v)
            t[k][v] = static_cast<uint16_t>((t[k - 1][v] >> 8) ^ Crc16_Table[t[k - 1][v] & 0xFF]);
    return t;
}();
} // namespace

uint16_t DC9_Crc16(uint16_t crc, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (; size >= 8; p += 8, size -= 8) {
        const uint32_t low = static_cast<uint32_t>(p[0] | p[1] << 8) ^ crc;
        crc = static_cast<uint16_t>(Crc16_Slices[7][low & 0xFF] ^ Crc16_Slices[6][low >> 8] ^ Crc16_Slices[5][p[2]] ^
                                    Crc16_Slices[4][p[3]] ^ Crc16_Slices[3][p[4]] ^ Crc16_Slices[2][p[5]] ^
                                    Crc16_Slices[1][p[6]] ^ Crc16_Slices[0][p[7]]);
    }
    for (; size > 0; ++p, --size) crc = DC9_Crc16_Update(crc, *p);
    return crc;
}

uint8_t Hex_Digit_Value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 16;
}

uint32_t DC9_Copy_Hex_Field(const char *source, char *destination, uint32_t n) {
    uint32_t count = 0;
    while (count < n && Hex_Digit_Value(source[count]) < 16) {
        destination[count] = source[count];
        ++count;
    }
    return count;
}

uint8_t Two_Digit_Value(const char *c) {
    return static_cast<uint8_t>((c[0] & 15) * 10 + (c[1] & 15));
}

TDC9_Parse_Result DC9_Parse_Message(char *data, size_t length, TDC9_Event &event,
                                    uint32_t &sequence_nr, TDC9_Extended_Data &ext,
                                    const TReceiver_Settings &settings) {
    // Outputs cleared; Signal_Level is the read handler's.
    sequence_nr = 0;
    std::memset(&event, 0, offsetof(TDC9_Event, Signal_Level));
    if (data == nullptr) return Parse_Not_Frame;
    char *const data_end = data + length;

    // The first LF; the text of the read ends at its first NUL.
    char *lf = data;
    while (lf < data_end && *lf != '\0' && *lf != '\n') ++lf;
    if (lf == data_end || *lf != '\n') return Parse_Not_Frame;

    // CRC and LEN.
    const uint32_t crc_field = Header_Field_Value(lf + 1, data_end);
    const uint32_t len = Header_Field_Value(lf + 5, data_end);

    // The opening quote, searched for from the character after the LF.
    char *quote = lf + 1;
    while (quote < data_end && *quote != '\0' && *quote != '"') ++quote;
    if (quote == data_end || *quote != '"') return Parse_Not_Frame;

    // The CR at the announced length, inside the read; from here on the frame ends there.
    if (len >= static_cast<size_t>(data_end - quote) || quote[len] != '\r') return Parse_Not_Frame;
    char *const frame_end = quote + len;
    *frame_end = '\0';

    // CRC over the LEN bytes, NULs included.
    if (DC9_Crc16(0, quote, len) != crc_field) return Parse_Not_Frame;

    // Message id with its closing quote.
    const TMessage_Id *id = nullptr;
    for (const TMessage_Id &m : Message_Ids) {
        if (std::strncmp(quote + 1, m.Text, m.Length) == 0) {
            id = &m;
            break;
        }
    }
    if (id == nullptr) return Parse_Bad_Content;

    // Sequence number: four decimal digits.
    char *const seq = quote + 1 + id->Length;
    for (int k = 0; k < 4; ++k)
        if (!Is_Decimal(seq[k])) return Parse_Bad_Content;
    sequence_nr = static_cast<uint32_t>((seq[0] - '0') * 1000 + (seq[1] - '0') * 100 +
                                        (seq[2] - '0') * 10 + (seq[3] - '0'));

    // Header fields up to the first "[" that follows the position being looked at.
    char *p = seq;
    char *block;
    for (;;) {
        if (*p == '#') DC9_Copy_Hex_Field(++p, event.Account, 16);
        if (*p == 'R') DC9_Copy_Hex_Field(++p, event.Receiver_Nr, 6);
        if (*p == 'L') DC9_Copy_Hex_Field(++p, event.Line_Nr, 6);
        // A marker right at the end of the frame leaves p on its end: nothing follows.
        if (*p == '\0' || p[1] == '\0') return Parse_Not_Frame;
        if (p[1] == '[') {
            block = p + 2;
            break;
        }
        ++p;
    }

    char *d = block;
    if (id->Encrypted) {
        // Hex text to bytes, over the text itself; an odd last character is dropped.
        const size_t text_len = Text_Left(block, frame_end);
        const size_t n = text_len / 2;
        auto *bytes = reinterpret_cast<uint8_t *>(block);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t hi = Hex_Digit_Value(block[2 * i]);
            const uint8_t lo = Hex_Digit_Value(block[2 * i + 1]);
            bytes[i] = static_cast<uint8_t>(((hi * 16) & 0xFF) | lo);
        }
        block[n] = '\0';

        // CBC with a zero IV over the whole blocks; the tail stays as decoded.
        const TAES_Cipher cipher = Cipher_Of(settings);
        uint8_t previous[AES_Block_Size] = {};
        for (size_t b = 0; b < n / AES_Block_Size; ++b) {
            uint8_t *blk = bytes + AES_Block_Size * b;
            uint8_t received[AES_Block_Size];
            std::memcpy(received, blk, AES_Block_Size);
            if (cipher.Decrypt) cipher.Decrypt(blk, cipher.Round_Keys);
            for (int i = 0; i < AES_Block_Size; ++i) blk[i] ^= previous[i];
            std::memcpy(previous, received, AES_Block_Size);
        }

        // The body follows the first bar; pad bytes before it are skipped.
        char *bar = static_cast<char *>(std::memchr(block, '|', Text_Left(block, frame_end)));
        if (bar == nullptr) return Parse_Bad_Content;
        d = bar + 1;
    }

    // An optional "#" before the block account.
    if (*d == '#') ++d;

    if (id->Link_Test) {
        std::memcpy(event.Event_Code, "NULL", 5);
        Scan_Trailer(d, frame_end, event, ext);
        return id->Encrypted ? Parse_Encrypted_OK : Parse_Plain_OK;
    }

    // The block account must begin with the header account.
    char block_account[17] = {};
    const uint32_t block_len = DC9_Copy_Hex_Field(d, block_account, 16);
    const size_t header_len = strnlen(event.Account, sizeof event.Account);
    if (block_len < header_len || std::memcmp(block_account, event.Account, header_len) != 0)
        return Parse_Bad_Content;

    // No separator bar: accepted without Contact ID, nothing more is read.
    char *bar = static_cast<char *>(std::memchr(d, '|', Text_Left(d, frame_end)));
    if (bar == nullptr) return id->Encrypted ? Parse_Encrypted_OK : Parse_Plain_OK;

    // Contact ID QEEE GG CCC].
    char *q = bar + 1;
    const size_t rem = Text_Left(q, frame_end);
    auto at = [&](size_t i) { return i < rem ? q[i] : '\0'; };
    if (DC9_Copy_Hex_Field(q, event.Event_Code, 4) < 4) return Parse_Bad_Content;
    if (at(4) != ' ' || at(7) != ' ' || at(11) != ']') return Parse_Bad_Content;
    DC9_Copy_Hex_Field(q + 5, event.Group, 2);
    DC9_Copy_Hex_Field(q + 8, event.Zone, 3);

    Scan_Trailer(q, frame_end, event, ext);
    return id->Encrypted ? Parse_Encrypted_OK : Parse_Plain_OK;
}

size_t DC9_Build_Reply(TDC9_Reply code, const TDC9_Event &event, uint32_t sequence_nr,
                       char (&reply)[DC9_Reply_Buffer_Size], const TReceiver_Settings &settings,
                       time_t now) {
    reply[0] = '\0';
    const char *id;
    switch (code) {
    case Reply_ACK: id = "\"ACK\""; break;
    case Reply_ACK_Encrypted: id = "\"*ACK\""; break;
    case Reply_NAK: id = "\"NAK\""; break;
    case Reply_DUH: id = "\"DUH\""; break;
    default: return 0;
    }

    size_t pos = 0;
    auto put = [&](const char *text, size_t n) {
        std::memcpy(reply + pos, text, n);
        pos += n;
    };
    auto put_text = [&](const char *text) { put(text, std::strlen(text)); };
    // Record fields are read no further than their width, terminated or not.
    auto put_field = [&](const char *field, size_t width) { put(field, strnlen(field, width)); };

    put_text("\n00000000");
    put_text(id);
    if (code == Reply_NAK) {
        put_text("0000R0L0A0");
    } else {
        char seq[24];
        put(seq, Put_Decimal(seq, sequence_nr, 4));
        if (strnlen(event.Receiver_Nr, sizeof event.Receiver_Nr) != 0) {
            put_text("R");
            put_field(event.Receiver_Nr, sizeof event.Receiver_Nr);
        }
        put_text("L");
        if (strnlen(event.Line_Nr, sizeof event.Line_Nr) != 0)
            put_field(event.Line_Nr, sizeof event.Line_Nr);
        else
            put_text("0");
        put_text("#");
        put_field(event.Account, sizeof event.Account);
    }
    put_text("[");

    // The receiver's own clock in UTC, never the message's stamp.
    char stamp[64];
    auto make_stamp = [&] {
        std::tm utc{};
        // Years 1970-9999 by arithmetic: gmtime_r takes the library's time-zone lock for every reply.
        if (now >= 0 && now < 253402300800) {
            const long long days = static_cast<long long>(now) / 86400, secs = static_cast<long long>(now) % 86400;
            utc.tm_hour = static_cast<int>(secs / 3600);
            utc.tm_min = static_cast<int>(secs / 60 % 60);
            utc.tm_sec = static_cast<int>(secs % 60);
            // Civil date from days since 1970-01-01, counted in 400-year eras from 0000-03-01.
            const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
            const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
            const long long month = mp < 10 ? mp + 3 : mp - 9;
            utc.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
            utc.tm_mon = static_cast<int>(month - 1);
            utc.tm_year = static_cast<int>(yoe + era * 400 + (month <= 2) - 1900);
        } else if (gmtime_r(&now, &utc) == nullptr) {
            utc = std::tm{};
        }
        // "]_HH:MM:SS,MM-DD-YYYY", written by hand: the formatting functions cost more than the rest.
        size_t n = 0;
        stamp[n++] = ']';
        stamp[n++] = '_';
        const long long fields[] = {utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_mon + 1, utc.tm_mday};
        const char after[] = {':', ':', ',', '-', '-'};
        for (size_t k = 0; k < 5; ++k) {
            n += Put_Decimal(stamp + n, fields[k], 2);
            stamp[n++] = after[k];
        }
        n += Put_Decimal(stamp + n, static_cast<long long>(utc.tm_year) + 1900, 4);
        return n;
    };

    if (code == Reply_ACK_Encrypted) {
        // Pad bytes, the bar and the stamp, filled to whole blocks: 10 + 1 + 21 = 32 bytes.
        const size_t stamp_len = make_stamp();
        const size_t body_len = 1 + stamp_len;
        const size_t plain_len = (body_len + AES_Block_Size) / AES_Block_Size * AES_Block_Size;
        const size_t pad = plain_len - body_len;
        uint8_t plain[80];
        // From the system's random source, not rand(): unseeded, that would repeat after every
        // start and make the first block predictable.
        Random_Bytes(plain, pad);
        for (size_t i = 0; i < pad; ++i) plain[i] = static_cast<uint8_t>(16 + plain[i] % 64);
        plain[pad] = '|';
        std::memcpy(plain + pad + 1, stamp, stamp_len);

        const TAES_Cipher cipher = Cipher_Of(settings);
        const uint8_t *previous = nullptr;
        for (size_t b = 0; b < plain_len; b += AES_Block_Size) {
            uint8_t *blk = plain + b;
            if (previous)
                for (int i = 0; i < AES_Block_Size; ++i) blk[i] ^= previous[i];
            if (cipher.Encrypt) cipher.Encrypt(blk, cipher.Round_Keys);
            previous = blk;
        }
        for (size_t i = 0; i < plain_len; ++i) {
            reply[pos++] = Hex_Chars[plain[i] >> 4];
            reply[pos++] = Hex_Chars[plain[i] & 15];
        }
    } else if (code == Reply_NAK || event.Rx_Time != 0) {
        put(stamp, make_stamp());
    } else {
        put_text("]");
    }

    // Length and CRC of the bytes from the opening quote to the end of the body.
    const size_t count = pos - 9;
    const uint16_t crc = DC9_Crc16(0, reply + 9, pos - 9);
    for (int k = 0; k < 4; ++k) {
        reply[1 + k] = Hex_Chars[(crc >> (12 - 4 * k)) & 15];
        reply[5 + k] = Hex_Chars[(count >> (12 - 4 * k)) & 15];
    }
    reply[pos++] = '\r';
    reply[pos] = '\0';
    return pos;
}

TDC9_Parse_Result DC9_Parse_Message(char *data, size_t length, TDC9_Event &event, uint32_t &sequence_nr,
                                    TDC9_Extended_Data &extended_data) {
    return DC9_Parse_Message(data, length, event, sequence_nr, extended_data, Settings);
}

size_t DC9_Build_Reply(TDC9_Reply code, const TDC9_Event &event, uint32_t sequence_nr,
                       char (&reply)[DC9_Reply_Buffer_Size]) {
    return DC9_Build_Reply(code, event, sequence_nr, reply, Settings);
}

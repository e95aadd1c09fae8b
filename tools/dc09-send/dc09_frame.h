// DC-09 frames as a transmitter makes them, and the checks it applies to a receiver's reply.
// Written apart from the receiver's own code (CRC here, AES from OpenSSL) so that each checks
// the other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dc09 {

struct TFrame_Options {
    bool null_message = false;    // "NULL" link test instead of "ADM-CID"
    std::string account = "1234"; // empty: no "#" field in the header
    std::string receiver = "1";   // empty: no "R" field
    std::string line = "1";       // empty: no "L" field
    std::string qualifier = "1";  // Contact ID: qualifier, event, group, zone, taken as given
    std::string event = "401";
    std::string group = "01";
    std::string zone = "001";
    std::string extended;         // extended-data sections, e.g. "[Q45][B10.0.0.1]"
    std::string timestamp;        // empty, or "_HH:MM:SS,MM-DD-YYYY"
    int aes_bits = 0;             // 0 plain, else 128, 192 or 256
    std::vector<uint8_t> key;     // at least aes_bits / 8 bytes; the first ones are used
};

// CRC-16/ARC (reflected 0xA001, initial 0) over the bytes.
uint16_t Crc16(const std::string &bytes);

// The whole frame, LF to CR, with sequence number seq (0-9999).
std::string Build_Frame(const TFrame_Options &options, unsigned seq);

// "_HH:MM:SS,MM-DD-YYYY" of the current UTC time.
std::string Timestamp_Now();

// Hex text (either case) to bytes; false on an odd length or a non-hex character.
bool Parse_Hex(const std::string &text, std::vector<uint8_t> &out);

struct TReply_Check {
    bool complete = false;   // an LF and, LEN bytes after the quote position, a CR
    bool crc_ok = false;
    bool length_ok = false;
    std::string id;          // the reply id without its quotes, e.g. "ACK", "*ACK"
    std::string decrypted;   // "*ACK" with a key: the plain text after the bar
    bool decrypt_ok = false; // the deciphered block held the bar
};

// Checks a reply frame (the bytes from its LF up to and including its CR).
TReply_Check Check_Reply(const std::string &reply, int aes_bits, const std::vector<uint8_t> &key);

// The bytes with LF and CR shown as <LF> and <CR> and other control bytes as <xx>.
std::string Printable(const std::string &bytes);

} // namespace dc09

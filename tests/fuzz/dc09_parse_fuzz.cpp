// libFuzzer target: any bytes as one read of the receiver port, and the same bytes framed with
// a matching CRC and LEN so that the checks behind the CRC see them too; under every AES
// mode, with the reply built from whatever the parser left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "receiver/dc09.h"

namespace {

// The key of the encrypted frames in the seed corpus (see make_corpus.sh).
const uint8_t Corpus_Key[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// LF, CRC, LEN, the bytes as the frame from its opening quote, CR.
std::vector<char> Framed(const uint8_t *data, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = DC9_Crc16_Update(crc, data[i]);
    std::vector<char> f{'\n'};
    for (int k = 12; k >= 0; k -= 4) f.push_back(hex[(crc >> k) & 15]);
    for (int k = 12; k >= 0; k -= 4) f.push_back(hex[(size >> k) & 15]);
    f.insert(f.end(), data, data + size);
    f.push_back('\r');
    return f;
}

// The read is exactly its bytes, without a terminator: any access past them is a finding.
void Parse_And_Answer(std::vector<char> read, uint8_t mode) {
    TReceiver_Settings settings{};
    settings.DC9_AES_Mode = mode;
    std::memcpy(settings.DC9_Encoding_Key, Corpus_Key, sizeof Corpus_Key);

    TDC9_Event event{};
    uint32_t sequence_nr = 0;
    TDC9_Extended_Data ext;
    const TDC9_Parse_Result result =
        DC9_Parse_Message(read.data(), read.size(), event, sequence_nr, ext, settings);
    if (ext.Length > DC9_Extended_Data_Max || strnlen(ext.Text, sizeof ext.Text) != ext.Length)
        __builtin_trap();
    if (result == Parse_Not_Frame) return;
    if (result != Parse_Plain_OK && result != Parse_Encrypted_OK && result != Parse_Bad_Content)
        __builtin_trap();

    char reply[DC9_Reply_Buffer_Size];
    const size_t n = DC9_Build_Reply(static_cast<TDC9_Reply>(result), event, sequence_nr, reply,
                                     settings, 1710421522);
    if (n == 0 || n > 116 || reply[0] != '\n' || reply[n - 1] != '\r') __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (uint8_t mode : {AES_Off, AES_128, AES_192, AES_256}) {
        Parse_And_Answer(std::vector<char>(data, data + size), mode);
        // From the first quote on, framed anew.
        const auto *quote = static_cast<const uint8_t *>(std::memchr(data, '"', size));
        const size_t rest = quote ? size - static_cast<size_t>(quote - data) : 0;
        if (quote && rest <= 0xFFFF) Parse_And_Answer(Framed(quote, rest), mode);
    }
    return 0;
}

/*
 * Builds DC-09 frames and checks the replies to them. Build_Frame puts together the quoted id,
 * sequence, header fields and data block, enciphering the data with Aes_Cbc behind a random pad
 * when AES is chosen, then prefixes the CRC from Crc16 and the body length, each as four
 * upper-case hex digits from Hex4. Check_Reply walks the same layout back: it reads those two
 * fields with Strict_Hex4, recomputes them over the body and, for an encrypted acknowledgement,
 * deciphers its data block. Timestamp_Now, Parse_Hex and Printable are helpers the sending program
 * calls itself.
 */
#include "dc09_frame.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

namespace dc09 {

namespace {

const char Hex_Upper[] = "0123456789ABCDEF";

std::string To_Hex(const uint8_t *data, size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += Hex_Upper[data[i] >> 4];
        s += Hex_Upper[data[i] & 15];
    }
    return s;
}

std::string Hex4(unsigned v) {
    char b[8];
    // Masking to 16 bits keeps the field exactly four digits: 0x1A2 gives "01A2".
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

const EVP_CIPHER *Cipher_For(int bits) {
    switch (bits) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// AES-CBC with a zero IV and no padding; the length is a multiple of 16.
bool Aes_Cbc(bool encrypt, int bits, const std::vector<uint8_t> &key, const std::vector<uint8_t> &in,
             std::vector<uint8_t> &out) {
    const EVP_CIPHER *cipher = Cipher_For(bits);
    // A longer key is allowed, since the cipher takes only its first bits / 8 bytes. The
    // block-length check matters because padding is switched off and a partial block could not be
    // processed.
    if (!cipher || key.size() < size_t(bits / 8) || in.size() % 16 != 0) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const uint8_t iv[16] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One block more than the input is the most EVP_CipherUpdate may write; with no padding the
    // result after the resize is exactly in.size() bytes.
    out.assign(in.size() + 16, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return false;
    out.resize(static_cast<size_t>(n1 + n2));
    return true;
}

int Hex_Value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The frame's own hex fields are upper case only.
int Strict_Hex4(const std::string &s, size_t pos) {
    // The caller must ensure four characters exist from pos; Check_Reply does so with its size
    // test. "00AF" gives 175, "00af" gives -1.
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
        char c = s[pos + i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

uint16_t Crc16(const std::string &bytes) {
    // Table-driven, unlike the receiver's bitwise one.
    static const auto table = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (unsigned char b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
    return crc;
}

std::string Timestamp_Now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r gives UTC without a shared static buffer; the fields come out as hour, minute,
    // second, then month, day and four-digit year.
    gmtime_r(&now, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "_%02d:%02d:%02d,%02d-%02d-%04d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_year + 1900);
    return b;
}

bool Parse_Hex(const std::string &text, std::vector<uint8_t> &out) {
    // On a failure partway through, out keeps the bytes parsed so far.
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = Hex_Value(text[i]), lo = Hex_Value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string Build_Frame(const TFrame_Options &o, unsigned seq) {
    char seq_text[8];
    // The number wraps at 10000 and is zero-padded to four digits: 7 gives "0007", 12345 gives
    // "2345".
    std::snprintf(seq_text, sizeof seq_text, "%04u", seq % 10000);
    const bool encrypted = o.aes_bits != 0;

    std::string body = "\"";
    if (encrypted) body += '*';
    body += o.null_message ? "NULL" : "ADM-CID";
    body += '"';
    body += seq_text;
    // Each header field is left out entirely when empty, its letter included.
    if (!o.receiver.empty()) body += "R" + o.receiver;
    if (!o.line.empty()) body += "L" + o.line;
    if (!o.account.empty()) body += "#" + o.account;
    body += '[';

    // The data block after its "[": the account and Contact ID, or for a link test only "]".
    std::string data = o.null_message
        ? std::string("]")
        : "#" + o.account + "|" + o.qualifier + o.event + " " + o.group + " " + o.zone + "]";
    // Extended data and the time stamp follow the closing bracket and, when encrypted, are
    // enciphered along with it.
    data += o.extended + o.timestamp;

    if (!encrypted) {
        body += data;
    } else {
        // Pad to whole blocks in front of the bar. DC-09 forbids "|", "[" and "]" in the pad
        // (and a NUL would end the text), so the pad is drawn from the other printable characters.
        std::string plain = "|" + data;
        // Always 1 to 16 bytes: a 20-byte plain text gets 12 bytes of pad to reach 32, a 32-byte
        // one a full 16.
        size_t pad = 16 - plain.size() % 16;
        static const std::string allowed = [] {
            std::string a;
            for (char c = 0x20; c <= 0x7E; ++c)
                if (c != '|' && c != '[' && c != ']') a += c;
            return a;
        }();
        // Seeded once per process and kept between calls, so successive frames get different pads.
        static std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<size_t> pick(0, allowed.size() - 1);
        std::string padding;
        while (padding.size() < pad) padding += allowed[pick(rng)];
        plain = padding + plain;
        std::vector<uint8_t> in(plain.begin(), plain.end()), out;
        // An empty return tells the caller that encryption failed.
        if (!Aes_Cbc(true, o.aes_bits, o.key, in, out)) return std::string();
        body += To_Hex(out.data(), out.size());
    }
    // CRC and length cover only the body, from its opening quote up to the byte before CR; both go
    // as four hex digits right after the LF.
    return "\n" + Hex4(Crc16(body)) + Hex4(static_cast<unsigned>(body.size())) + body + "\r";
}

TReply_Check Check_Reply(const std::string &reply, int aes_bits, const std::vector<uint8_t> &key) {
    TReply_Check r;
    size_t lf = reply.find('\n');
    // Needs the LF, eight hex digits and at least one byte more, so both Strict_Hex4 reads stay
    // inside the text.
    if (lf == std::string::npos || reply.size() < lf + 10) return r;
    int crc = Strict_Hex4(reply, lf + 1);
    int len = Strict_Hex4(reply, lf + 5);
    size_t start = lf + 9;
    size_t cr = reply.find('\r', start);
    if (cr == std::string::npos) return r;
    // complete only means a CR was found; the CRC and length verdicts are separate, and a non-hex
    // digit in either field fails that check rather than the whole reply.
    r.complete = true;
    std::string covered = reply.substr(start, cr - start);
    r.length_ok = len >= 0 && static_cast<size_t>(len) == covered.size();
    r.crc_ok = crc >= 0 && Crc16(covered) == crc;
    if (covered.size() >= 2 && covered[0] == '"') {
        // The id is whatever lies between the first two quotes, such as "ACK" or "*ACK".
        size_t q = covered.find('"', 1);
        if (q != std::string::npos) r.id = covered.substr(1, q - 1);
    }
    if (r.id == "*ACK" && aes_bits != 0) {
        // Everything after the first '[' to the end of the body is read as hex ciphertext, which
        // must be a whole, non-empty number of blocks.
        size_t open = covered.find('[');
        std::vector<uint8_t> cipher, plain;
        if (open != std::string::npos && Parse_Hex(covered.substr(open + 1), cipher) && !cipher.empty() &&
            cipher.size() % 16 == 0 && Aes_Cbc(false, aes_bits, key, cipher, plain)) {
            std::string text(plain.begin(), plain.end());
            size_t bar = text.find('|');
            if (bar != std::string::npos) {
                r.decrypt_ok = true;
                // The random pad in front of the bar is dropped.
                r.decrypted = text.substr(bar + 1);
            }
        }
    }
    return r;
}

std::string Printable(const std::string &bytes) {
    std::string s;
    // 0x14 shows as <14>, a tab as <09>, a byte 0xFF as <FF>.
    for (unsigned char c : bytes) {
        if (c == '\n') s += "<LF>";
        else if (c == '\r') s += "<CR>";
        else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "<%02X>", c);
            s += b;
        } else s += static_cast<char>(c);
    }
    return s;
}

} // namespace dc09

// Helpers of the receiver tests: framing a DC-09 body, hex text, and CBC by OpenSSL as an
// implementation independent of ours.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/dc09.h"

#ifdef KORVEL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace dc09_test {

inline std::string Hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

inline uint16_t Crc(const std::string &bytes) {
    uint16_t crc = 0;
    for (unsigned char c : bytes) crc = DC9_Crc16_Update(crc, c);
    return crc;
}

// LF, CRC, LEN, body (from the opening quote), CR.
inline std::string Frame(const std::string &body) {
    return "\n" + Hex4(Crc(body)) + Hex4(static_cast<unsigned>(body.size())) + body + "\r";
}

inline std::string To_Hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::vector<uint8_t> From_Hex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

#ifdef KORVEL_HAVE_OPENSSL
inline const EVP_CIPHER *Evp_Cbc(int key_bits) {
    return key_bits == 128 ? EVP_aes_128_cbc() : key_bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// AES-CBC with a zero IV and no padding; data is a whole number of blocks.
inline std::vector<uint8_t> Evp_Cbc_Crypt(bool encrypt, int key_bits, const uint8_t *key,
                                          const std::vector<uint8_t> &data) {
    const uint8_t iv[16] = {};
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, Evp_Cbc(key_bits), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}
#endif

} // namespace dc09_test

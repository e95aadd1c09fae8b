// Helpers of the receiver tests: framing a DC-09 body, hex text, CBC by our byte-oriented
// block code, and CBC by OpenSSL as an implementation independent of ours.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "receiver/aes.h"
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

inline TReceiver_Settings Aes_Settings(uint8_t mode, const std::vector<uint8_t> &key) {
    TReceiver_Settings s{};
    s.DC9_AES_Mode = mode;
    std::memcpy(s.DC9_Encoding_Key, key.data(), std::min<size_t>(key.size(), 32));
    return s;
}

inline const std::vector<uint8_t> Key_A = From_Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
inline const std::vector<uint8_t> Key_B = From_Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEF0011223344556677");

inline int Key_Bits_Of(uint8_t mode) { return mode == AES_128 ? 128 : mode == AES_192 ? 192 : 256; }

// Body of an encrypted frame: pad bytes in front of "|" so that pad + "|" + text fills whole
// blocks.
inline std::vector<uint8_t> Pad_Plain(const std::string &text, size_t pad_min = 1) {
    const size_t body = text.size() + 1;
    const size_t total = (body + pad_min + 15) / 16 * 16;
    std::vector<uint8_t> plain(total, 0x21);
    plain[total - body] = '|';
    std::copy(text.begin(), text.end(), plain.end() - static_cast<std::ptrdiff_t>(text.size()));
    return plain;
}

// CBC with a zero IV over the whole blocks, by the byte-oriented code, which the unit tests
// check against the standard's vectors: the receiver's own, possibly other, implementation is
// then checked against it. A tail shorter than a block is left as it is.
inline std::vector<uint8_t> Cbc_Encrypt_Ours(uint8_t mode, const std::vector<uint8_t> &key, std::vector<uint8_t> data) {
    const int bits = Key_Bits_Of(mode);
    uint8_t rk[AES_Max_Round_Key_Bytes];
    AES_Key_Expansion(key.data(), bits, rk);
    uint8_t chain[16] = {};
    for (size_t off = 0; off + 16 <= data.size(); off += 16) {
        for (int i = 0; i < 16; ++i) data[off + i] ^= chain[i];
        AES_Portable_Encrypt_Block(data.data() + off, rk, bits / 32 + 6);
        std::memcpy(chain, data.data() + off, 16);
    }
    return data;
}

inline std::vector<uint8_t> Cbc_Decrypt_Ours(uint8_t mode, const std::vector<uint8_t> &key, std::vector<uint8_t> data) {
    const int bits = Key_Bits_Of(mode);
    uint8_t rk[AES_Max_Round_Key_Bytes];
    AES_Key_Expansion(key.data(), bits, rk);
    uint8_t chain[16] = {};
    for (size_t off = 0; off + 16 <= data.size(); off += 16) {
        uint8_t received[16];
        std::memcpy(received, data.data() + off, 16);
        AES_Portable_Decrypt_Block(data.data() + off, rk, bits / 32 + 6);
        for (int i = 0; i < 16; ++i) data[off + i] ^= chain[i];
        std::memcpy(chain, received, 16);
    }
    return data;
}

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

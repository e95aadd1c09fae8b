#include "receiver/aes.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <wmmintrin.h>
#define KORVEL_AES_NI 1
#endif

namespace {

constexpr uint8_t Sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

constexpr uint8_t Rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

constexpr uint8_t Xtime(uint8_t b) {
    return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

constexpr uint8_t GF_Mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return product;
}

constexpr std::array<uint8_t, 256> Make_Inverse_Sbox() {
    std::array<uint8_t, 256> inv{};
    for (int i = 0; i < 256; ++i) inv[Sbox[i]] = static_cast<uint8_t>(i);
    return inv;
}

constexpr std::array<uint8_t, 256> Make_Mul_Table(uint8_t factor) {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = GF_Mul(static_cast<uint8_t>(i), factor);
    return t;
}

constexpr auto Inv_Sbox = Make_Inverse_Sbox();
constexpr auto Mul_9 = Make_Mul_Table(9);
constexpr auto Mul_11 = Make_Mul_Table(11);
constexpr auto Mul_13 = Make_Mul_Table(13);
constexpr auto Mul_14 = Make_Mul_Table(14);

static_assert(Inv_Sbox[0x00] == 0x52 && Inv_Sbox[0x16] == 0xff);
static_assert(GF_Mul(0x57, 0x13) == 0xfe); // the worked product of FIPS-197 section 4.2

inline void Add_Round_Key(uint8_t *s, const uint8_t *rk) {
    for (int i = 0; i < 16; ++i) s[i] ^= rk[i];
}

// SubBytes and ShiftRows in one pass: row r of the state moves r columns to the left.
inline void Sub_Shift_Rows(uint8_t *s) {
    uint8_t t;
    s[0] = Sbox[s[0]]; s[4] = Sbox[s[4]]; s[8] = Sbox[s[8]]; s[12] = Sbox[s[12]];
    t = s[1]; s[1] = Sbox[s[5]]; s[5] = Sbox[s[9]]; s[9] = Sbox[s[13]]; s[13] = Sbox[t];
    t = s[2]; s[2] = Sbox[s[10]]; s[10] = Sbox[t]; t = s[6]; s[6] = Sbox[s[14]]; s[14] = Sbox[t];
    t = s[15]; s[15] = Sbox[s[11]]; s[11] = Sbox[s[7]]; s[7] = Sbox[s[3]]; s[3] = Sbox[t];
}

inline void Inv_Sub_Shift_Rows(uint8_t *s) {
    uint8_t t;
    s[0] = Inv_Sbox[s[0]]; s[4] = Inv_Sbox[s[4]]; s[8] = Inv_Sbox[s[8]]; s[12] = Inv_Sbox[s[12]];
    t = s[13]; s[13] = Inv_Sbox[s[9]]; s[9] = Inv_Sbox[s[5]]; s[5] = Inv_Sbox[s[1]]; s[1] = Inv_Sbox[t];
    t = s[2]; s[2] = Inv_Sbox[s[10]]; s[10] = Inv_Sbox[t]; t = s[6]; s[6] = Inv_Sbox[s[14]]; s[14] = Inv_Sbox[t];
    t = s[3]; s[3] = Inv_Sbox[s[7]]; s[7] = Inv_Sbox[s[11]]; s[11] = Inv_Sbox[s[15]]; s[15] = Inv_Sbox[t];
}

// MixColumns followed by AddRoundKey, column by column: the state is written byte by byte
// and read the same way, never by a wider load right after narrow stores.
inline void Mix_Columns_Add_Key(uint8_t *s, const uint8_t *rk) {
    for (int c = 0; c < 4; ++c) {
        uint8_t *col = s + 4 * c;
        const uint8_t *k = rk + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        col[0] = a0 ^ all ^ Xtime(a0 ^ a1) ^ k[0];
        col[1] = a1 ^ all ^ Xtime(a1 ^ a2) ^ k[1];
        col[2] = a2 ^ all ^ Xtime(a2 ^ a3) ^ k[2];
        col[3] = a3 ^ all ^ Xtime(a3 ^ a0) ^ k[3];
    }
}

// AddRoundKey followed by InvMixColumns by the four multiplication tables.
inline void Add_Key_Inv_Mix_Columns(uint8_t *s, const uint8_t *rk) {
    for (int c = 0; c < 4; ++c) {
        uint8_t *col = s + 4 * c;
        const uint8_t *k = rk + 4 * c;
        const uint8_t a0 = col[0] ^ k[0], a1 = col[1] ^ k[1], a2 = col[2] ^ k[2], a3 = col[3] ^ k[3];
        col[0] = Mul_14[a0] ^ Mul_11[a1] ^ Mul_13[a2] ^ Mul_9[a3];
        col[1] = Mul_9[a0] ^ Mul_14[a1] ^ Mul_11[a2] ^ Mul_13[a3];
        col[2] = Mul_13[a0] ^ Mul_9[a1] ^ Mul_14[a2] ^ Mul_11[a3];
        col[3] = Mul_11[a0] ^ Mul_13[a1] ^ Mul_9[a2] ^ Mul_14[a3];
    }
}

} // namespace

uint8_t GF_Xtime(uint8_t b) { return Xtime(b); }

void AES_Key_Expansion(const uint8_t *key, int key_bits, uint8_t round_keys[AES_Max_Round_Key_Bytes]) {
    int nk;
    switch (key_bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return;
    }
    const int nr = nk + 6;
    const int words = 4 * (nr + 1);
    std::memcpy(round_keys, key, 4 * nk);
    // k is i mod nk, r the round constant's index: no division per word.
    for (int i = nk, k = 0, r = 0; i < words; ++i) {
        // Byte by byte: the word was just written that way, and a wider load of it would stall.
        uint8_t t[4] = {round_keys[4 * i - 4], round_keys[4 * i - 3], round_keys[4 * i - 2], round_keys[4 * i - 1]};
        if (k == 0) {
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(Sbox[t[1]] ^ Rcon[r++]);
            t[1] = Sbox[t[2]];
            t[2] = Sbox[t[3]];
            t[3] = Sbox[first];
        } else if (nk > 6 && k == 4) {
            for (uint8_t &b : t) b = Sbox[b];
        }
        for (int j = 0; j < 4; ++j) round_keys[4 * i + j] = round_keys[4 * (i - nk) + j] ^ t[j];
        if (++k == nk) k = 0;
    }
}

// The state is worked on in a local copy, which the compiler can keep out of memory.
void AES_Portable_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    uint8_t s[16];
    std::memcpy(s, block, 16);
    Add_Round_Key(s, round_keys);
    for (int round = 1; round < nr; ++round) {
        Sub_Shift_Rows(s);
        Mix_Columns_Add_Key(s, round_keys + 16 * round);
    }
    Sub_Shift_Rows(s);
    Add_Round_Key(s, round_keys + 16 * nr);
    std::memcpy(block, s, 16);
}

void AES_Portable_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    uint8_t s[16];
    std::memcpy(s, block, 16);
    Add_Round_Key(s, round_keys + 16 * nr);
    Inv_Sub_Shift_Rows(s);
    for (int round = nr - 1; round >= 1; --round) {
        Add_Key_Inv_Mix_Columns(s, round_keys + 16 * round);
        Inv_Sub_Shift_Rows(s);
    }
    Add_Round_Key(s, round_keys);
    std::memcpy(block, s, 16);
}

#ifdef KORVEL_AES_NI

// Only these functions are built for the AES instructions, so the rest of the program runs on
// any x86 CPU. The register holds the state's bytes in the order FIPS-197 lays them out, so the
// schedule is loaded as it is.
__attribute__((target("aes,sse2"))) void AES_NI_Encrypt_Block(uint8_t block[AES_Block_Size],
                                                             const uint8_t *round_keys, int nr) {
    const auto *rk = reinterpret_cast<const __m128i *>(round_keys);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)), _mm_loadu_si128(rk));
    for (int round = 1; round < nr; ++round) s = _mm_aesenc_si128(s, _mm_loadu_si128(rk + round));
    s = _mm_aesenclast_si128(s, _mm_loadu_si128(rk + nr));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), s);
}

// The instructions follow the equivalent inverse cipher, whose middle round keys have been
// through InvMixColumns. They are derived here from the schedule as given rather than kept
// anywhere: each is independent of the state, so the CPU works them out alongside the rounds.
__attribute__((target("aes,sse2"))) void AES_NI_Decrypt_Block(uint8_t block[AES_Block_Size],
                                                             const uint8_t *round_keys, int nr) {
    const auto *rk = reinterpret_cast<const __m128i *>(round_keys);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)), _mm_loadu_si128(rk + nr));
    for (int round = nr - 1; round >= 1; --round)
        s = _mm_aesdec_si128(s, _mm_aesimc_si128(_mm_loadu_si128(rk + round)));
    s = _mm_aesdeclast_si128(s, _mm_loadu_si128(rk));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), s);
}

bool AES_NI_Available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") != 0;
    }();
    return available;
}

#else

// No AES instructions on this architecture: AES_NI_Available() is false, and these only keep
// the names defined.
bool AES_NI_Available() { return false; }
void AES_NI_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    AES_Portable_Encrypt_Block(block, round_keys, nr);
}
void AES_NI_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    AES_Portable_Decrypt_Block(block, round_keys, nr);
}

#endif

void AES_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    if (AES_NI_Available())
        AES_NI_Encrypt_Block(block, round_keys, nr);
    else
        AES_Portable_Encrypt_Block(block, round_keys, nr);
}

void AES_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr) {
    if (AES_NI_Available())
        AES_NI_Decrypt_Block(block, round_keys, nr);
    else
        AES_Portable_Decrypt_Block(block, round_keys, nr);
}

void AES128_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Encrypt_Block(block, rk, 10); }
void AES192_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Encrypt_Block(block, rk, 12); }
void AES256_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Encrypt_Block(block, rk, 14); }
void AES128_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Decrypt_Block(block, rk, 10); }
void AES192_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Decrypt_Block(block, rk, 12); }
void AES256_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *rk) { AES_Decrypt_Block(block, rk, 14); }

/*
 * Checks the AES block cipher implementations against the standard's known answers and against
 * each other. Each implementation is a row of function pointers: the per-key-length entry points,
 * the portable byte-oriented code and the AES instruction path. Each row is run over the three key
 * lengths, encrypting and then decrypting the standard block with a key expanded once by
 * AES_Key_Expansion. Further tests compare the instruction path with the portable one on random
 * data at unaligned addresses, check the last word of each key schedule and the field doubling
 * step, and, when OpenSSL is built in, chain blocks in CBC mode with a zero IV and compare the
 * result with it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "receiver/aes.h"
#include "tests/unit/dc09_test_support.h"

using namespace dc09_test;

namespace {

// One known answer: the key length and the expected cipher text in hex for the fixed plain text
// and counting key.
struct Fips_Vector {
    int key_bits;
    const char *cipher_hex;
};

// FIPS-197 Appendix C: plain text 00112233..EEFF, key 000102.. of the length.
const Fips_Vector Fips_Vectors[] = {
    {128, "69C4E0D86A7B0430D8CDB78070B4C55A"},
    {192, "DDA97CA4864CDFE06EAF70A0EC0D7191"},
    {256, "8EA2B7CA516745BFEAFC49904B496089"},
};

// Availability check for implementations that need no CPU feature.
bool Always() { return true; }

// The per-length entry points the receiver calls, each choosing its implementation by CPU.
void Selected_Encrypt(uint8_t *block, const uint8_t *rk, int nr) {
    (nr == 10 ? AES128_Encrypt_Block : nr == 12 ? AES192_Encrypt_Block : AES256_Encrypt_Block)(block, rk);
}
// Picks the function by round count: 10 for 128 bits, 12 for 192, anything else the 256-bit one.
void Selected_Decrypt(uint8_t *block, const uint8_t *rk, int nr) {
    (nr == 10 ? AES128_Decrypt_Block : nr == 12 ? AES192_Decrypt_Block : AES256_Decrypt_Block)(block, rk);
}

// available is asked before use so the instruction path is skipped on CPUs without it; encrypt and
// decrypt work in place on one 16-byte block.
struct Implementation {
    const char *name;
    bool (*available)();
    void (*encrypt)(uint8_t *, const uint8_t *, int);
    void (*decrypt)(uint8_t *, const uint8_t *, int);
};

const Implementation Implementations[] = {
    {"Selected", Always, Selected_Encrypt, Selected_Decrypt},
    {"Portable", Always, AES_Portable_Encrypt_Block, AES_Portable_Decrypt_Block},
    {"NI", AES_NI_Available, AES_NI_Encrypt_Block, AES_NI_Decrypt_Block},
};

void PrintTo(const Implementation &impl, std::ostream *os) { *os << impl.name; }
void PrintTo(const Fips_Vector &v, std::ostream *os) { *os << v.key_bits << " bits"; }

// Round count from key length: 128/32+6 = 10, 192/32+6 = 12, 256/32+6 = 14.
int Rounds(int key_bits) { return key_bits / 32 + 6; }

class AES_Fips : public ::testing::TestWithParam<std::tuple<Implementation, Fips_Vector>> {};

TEST_P(AES_Fips, Appendix_C_Both_Directions) {
    const auto &[impl, v] = GetParam();
    if (!impl.available()) GTEST_SKIP() << "this CPU has no AES instructions";
    uint8_t key[32];
    // The buffer always holds 32 counting bytes; expansion reads only key_bits/8 of them, so the
    // shorter keys are its prefixes.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> plain = From_Hex("00112233445566778899AABBCCDDEEFF");
    const std::vector<uint8_t> cipher = From_Hex(v.cipher_hex);

    uint8_t rk[AES_Max_Round_Key_Bytes];
    AES_Key_Expansion(key, v.key_bits, rk);

    std::vector<uint8_t> block = plain;
    // Encrypting and then decrypting the same buffer in place also proves decryption undoes
    // encryption.
    impl.encrypt(block.data(), rk, Rounds(v.key_bits));
    EXPECT_EQ(To_Hex(cipher), To_Hex(block));
    impl.decrypt(block.data(), rk, Rounds(v.key_bits));
    EXPECT_EQ(To_Hex(plain), To_Hex(block));
}

INSTANTIATE_TEST_SUITE_P(Key_Lengths, AES_Fips,
                         ::testing::Combine(::testing::ValuesIn(Implementations), ::testing::ValuesIn(Fips_Vectors)),
                         [](const auto &info) {
                             // Test names such as "NI_AES192" join the implementation's name and
                             // the key length.
                             return std::string(std::get<0>(info.param).name) + "_AES" +
                                    std::to_string(std::get<1>(info.param).key_bits);
                         });

// The instructions against the byte-oriented code on random keys and blocks, in buffers at odd
// addresses as the parser hands them over.
TEST(AES, NI_Matches_Portable_On_Random_Keys_And_Blocks) {
    if (!AES_NI_Available()) GTEST_SKIP() << "this CPU has no AES instructions";
    // A fixed seed makes any failing round reproducible from its trace.
    std::mt19937 rng(20240601);
    alignas(16) uint8_t rk_buffer[AES_Max_Round_Key_Bytes + 1];
    // One byte past an aligned buffer puts the round keys at an odd address.
    uint8_t *rk = rk_buffer + 1;
    for (int bits : {128, 192, 256}) {
        for (int round = 0; round < 500; ++round) {
            SCOPED_TRACE(testing::Message() << bits << " bits, round " << round);
            uint8_t key[32];
            for (uint8_t &b : key) b = static_cast<uint8_t>(rng());
            AES_Key_Expansion(key, bits, rk);
            for (int n = 0; n < 4; ++n) {
                alignas(16) uint8_t buffer[3 * 16 + 1];
                for (uint8_t &b : buffer) b = static_cast<uint8_t>(rng());
                // Three blocks at offsets 1, 17 and 33 of an aligned buffer, all misaligned;
                // portable starts random and the other two copy it.
                uint8_t *portable = buffer + 1, *ni = buffer + 17, *original = buffer + 33;
                std::memcpy(ni, portable, 16);
                std::memcpy(original, portable, 16);

                AES_Portable_Encrypt_Block(portable, rk, Rounds(bits));
                AES_NI_Encrypt_Block(ni, rk, Rounds(bits));
                ASSERT_EQ(0, std::memcmp(portable, ni, 16)) << "encrypt";

                // Decrypt the random block itself, then the cipher text back to the original.
                std::memcpy(portable, original, 16);
                // Both paths decrypt the same random block, which need not be a real cipher text
                // for decryption to be defined.
                std::memcpy(ni, original, 16);
                AES_Portable_Decrypt_Block(portable, rk, Rounds(bits));
                AES_NI_Decrypt_Block(ni, rk, Rounds(bits));
                ASSERT_EQ(0, std::memcmp(portable, ni, 16)) << "decrypt";
                // Re-encrypting the instruction path's decryption must give back the original
                // block.
                AES_NI_Encrypt_Block(ni, rk, Rounds(bits));
                ASSERT_EQ(0, std::memcmp(original, ni, 16)) << "round trip";
            }
        }
    }
}

TEST(AES, Key_Expansion_Matches_Appendix_A_Last_Words) {
    // FIPS-197 Appendix A: the key and the last word of its schedule.
    const struct { int bits; const char *key; const char *last_word; } cases[] = {
        {128, "2B7E151628AED2A6ABF7158809CF4F3C", "B6630CA6"},
        {192, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "01002202"},
        {256, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "706C631E"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        uint8_t rk[AES_Max_Round_Key_Bytes];
        AES_Key_Expansion(From_Hex(c.key).data(), c.bits, rk);
        // The schedule holds 4*(Nr+1) words: for 128 bits 4*(4+7) = 44, so the last word is bytes
        // 172 to 175.
        const int words = 4 * (c.bits / 32 + 7);
        EXPECT_EQ(c.last_word, To_Hex(std::vector<uint8_t>(rk + 4 * (words - 1), rk + 4 * words)));
    }
}

TEST(AES, Xtime_Follows_The_Standard_Example) {
    // FIPS-197 4.2.1: {57} multiplied by {02} repeatedly.
    EXPECT_EQ(0xAE, GF_Xtime(0x57));
    // Each step doubles the previous result; 0x8E has its top bit set, so the shifted 0x11C is
    // reduced by 0x11B, giving 0x07.
    EXPECT_EQ(0x47, GF_Xtime(0xAE));
    EXPECT_EQ(0x8E, GF_Xtime(0x47));
    EXPECT_EQ(0x07, GF_Xtime(0x8E));
}

#ifdef KORVEL_HAVE_OPENSSL

// CBC with a zero IV built on our block operations, the way the parser and the reply builder
// chain them, compared with OpenSSL on random keys and data.
TEST(AES, Cbc_Matches_OpenSSL_On_Random_Keys_And_Data) {
    for (const Implementation &impl : Implementations) {
        if (!impl.available()) continue;
        // Reseeded per implementation so every implementation sees the same keys and data.
        std::mt19937 rng(20240314);
        for (const Fips_Vector &v : Fips_Vectors) {
            for (int round = 0; round < 50; ++round) {
                SCOPED_TRACE(testing::Message() << impl.name << ", " << v.key_bits << " bits, round " << round);
                uint8_t key[32];
                for (uint8_t &b : key) b = static_cast<uint8_t>(rng());
                // Lengths are whole blocks, 1 to 8 of them, since the chaining loop below pads
                // nothing.
                std::vector<uint8_t> plain(16 * (1 + rng() % 8));
                for (uint8_t &b : plain) b = static_cast<uint8_t>(rng());

                uint8_t rk[AES_Max_Round_Key_Bytes];
                AES_Key_Expansion(key, v.key_bits, rk);

                std::vector<uint8_t> ours = plain;
                uint8_t chain[16] = {};
                for (size_t off = 0; off < ours.size(); off += 16) {
                    // CBC: each plain block is XORed with the previous cipher block, zeros for the
                    // first, before being encrypted.
                    for (int i = 0; i < 16; ++i) ours[off + i] ^= chain[i];
                    impl.encrypt(ours.data() + off, rk, Rounds(v.key_bits));
                    std::memcpy(chain, ours.data() + off, 16);
                }
                const std::vector<uint8_t> theirs = Evp_Cbc_Crypt(true, v.key_bits, key, plain);
                ASSERT_EQ(To_Hex(theirs), To_Hex(ours));

                std::vector<uint8_t> back = theirs;
                std::memset(chain, 0, sizeof chain);
                for (size_t off = 0; off < back.size(); off += 16) {
                    uint8_t received[16];
                    // The cipher block is saved before decrypting in place, because it is the
                    // chaining value for the next block.
                    std::memcpy(received, back.data() + off, 16);
                    impl.decrypt(back.data() + off, rk, Rounds(v.key_bits));
                    for (int i = 0; i < 16; ++i) back[off + i] ^= chain[i];
                    std::memcpy(chain, received, 16);
                }
                ASSERT_EQ(To_Hex(plain), To_Hex(back));
            }
        }
    }
}

#endif

} // namespace

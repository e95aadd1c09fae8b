// AES (FIPS-197) block cipher and key expansion for 128, 192 and 256-bit keys. The DC-09
// parser and reply builder do the CBC chaining themselves; this file holds only the block
// operations, without state or allocation. Two implementations give the same results: the
// x86 AES instructions where the CPU has them, chosen once at run time, and a byte-oriented,
// table-driven one for every other CPU.
#pragma once
#include <cstdint>

// Room for the longest schedule: Nb * (Nr + 1) = 4 * 15 words of four bytes.
constexpr int AES_Max_Round_Key_Bytes = 240;
constexpr int AES_Block_Size = 16;

// Multiplication by 2 in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
uint8_t GF_Xtime(uint8_t b);

// FIPS-197 KeyExpansion. key_bits is 128, 192 or 256; round_keys receives 16 * (Nr + 1)
// bytes, round key r starting at byte 16 * r. Any other length leaves round_keys untouched.
void AES_Key_Expansion(const uint8_t *key, int key_bits, uint8_t round_keys[AES_Max_Round_Key_Bytes]);

// FIPS-197 Cipher and InvCipher on one 16-byte block, in place, by the implementation this
// CPU runs fastest. nr is 10, 12 or 14; round_keys is the schedule AES_Key_Expansion gives.
void AES_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);
void AES_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);

void AES128_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);
void AES192_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);
void AES256_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);
void AES128_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);
void AES192_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);
void AES256_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys);

// The implementations themselves, with the same arguments, for tests and benchmarks.
void AES_Portable_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);
void AES_Portable_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);

// True when this build and CPU have the AES instructions; the AES_NI_ functions may be called
// only then.
bool AES_NI_Available();
void AES_NI_Encrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);
void AES_NI_Decrypt_Block(uint8_t block[AES_Block_Size], const uint8_t *round_keys, int nr);

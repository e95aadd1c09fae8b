// Speed of the DC-09 parser, the reply builder and the AES block per key length (the
// implementation the CPU selects, and each one by itself). Targets on
// one core: a plain frame parsed and answered in under 2 us, an AES-256 frame parsed and
// answered "*ACK" in under 6 us.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "receiver/aes.h"
#include "receiver/dc09.h"

namespace {

const std::string Plain_Frame = "\nE7440029\"ADM-CID\"0012R1L1#1234[#1234|1401 01 001]\r";

// Settings for the encrypted benchmarks: the mode is taken as given and the key bytes follow i *
// 11 + 3, kept to eight bits, so byte 0 is 3, byte 1 is 14 and byte 31 is 344 - 256 = 88; every
// other field stays zero.
TReceiver_Settings Aes_Settings(uint8_t mode) {
    TReceiver_Settings s{};
    s.DC9_AES_Mode = mode;
    for (int i = 0; i < 32; ++i) s.DC9_Encoding_Key[i] = static_cast<uint8_t>(i * 11 + 3);
    return s;
}

// Any mode that is neither AES_128 nor AES_192 counts as 256 bits.
int Key_Bits(uint8_t mode) { return mode == AES_128 ? 128 : mode == AES_192 ? 192 : 256; }

// "*ADM-CID" with a 64-byte block: pad bytes, "|", the Contact ID and a time stamp.
std::string Encrypted_Frame(uint8_t mode) {
    // The plain text is 39 characters, so 25 pad bytes go in front of it to fill the 64-byte
    // block, which is four AES blocks.
    const std::string text = "|#1234|1401 01 001]_13:05:22,03-14-2024";
    std::vector<uint8_t> plain(64 - text.size(), 0x30);
    plain.insert(plain.end(), text.begin(), text.end());
    const TReceiver_Settings s = Aes_Settings(mode);
    uint8_t rk[AES_Max_Round_Key_Bytes];
    // The key is expanded once per frame; the round count passed below is bits / 32 + 6, which is
    // 10, 12 or 14 for 128, 192 or 256 bits.
    AES_Key_Expansion(s.DC9_Encoding_Key, Key_Bits(mode), rk);
    uint8_t chain[16] = {};
    // Each 16-byte block is XORed with the cipher block before it and then encrypted in place. The
    // chain starts at zeros, so the first block goes in unchanged.
    for (size_t off = 0; off < plain.size(); off += 16) {
        for (int i = 0; i < 16; ++i) plain[off + i] ^= chain[i];
        AES_Encrypt_Block(plain.data() + off, rk, Key_Bits(mode) / 32 + 6);
        std::memcpy(chain, plain.data() + off, 16);
    }
    // The cipher text goes into the frame as two upper-case hex digits per byte: 128 characters
    // after the 24-character head of the body.
    std::string body = "\"*ADM-CID\"0012R1L1#1234[";
    char hex[3];
    for (uint8_t b : plain) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        body += hex;
    }
    // The CRC covers the body only, not the header or the closing carriage return.
    uint16_t crc = 0;
    for (unsigned char c : body) crc = DC9_Crc16_Update(crc, c);
    char head[10];
    // The header is a newline, the CRC as four hex digits and the body length as four hex digits.
    // For example, 24 + 128 = 152 gives "0098". With the terminator that fills exactly the 10
    // bytes of head.
    std::snprintf(head, sizeof head, "\n%04X%04X", crc, static_cast<unsigned>(body.size()));
    return head + body + "\r";
}

void Count_Frames(benchmark::State &state) {
    // kIsRate divides the iteration count by the measured time, so this counter is in frames per
    // second.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// One read as the handler gets it: the parser works in place, so each round starts afresh.
struct Read_Buffer {
    // bytes_ is sized once here, so the rounds copy the frame into it without allocating.
    explicit Read_Buffer(const std::string &frame) : frame_(frame), bytes_(frame.size()) {}
    TDC9_Parse_Result Parse(TDC9_Event &e, uint32_t &seq, TDC9_Extended_Data &ext, const TReceiver_Settings &s) {
        std::memcpy(bytes_.data(), frame_.data(), frame_.size());
        return DC9_Parse_Message(bytes_.data(), bytes_.size(), e, seq, ext, s);
    }
    std::string frame_;
    std::vector<char> bytes_;
};

void Parse_Frame(benchmark::State &state, const std::string &frame, const TReceiver_Settings &s,
                 TDC9_Parse_Result expected) {
    // One buffer serves every round. A result other than the expected one ends the run with an
    // error instead of timing a refused frame.
    Read_Buffer read(frame);
    for (auto _ : state) {
        // A fresh event each round, so no field is left over from the round before.
        TDC9_Event e{};
        uint32_t seq;
        TDC9_Extended_Data ext;
        if (read.Parse(e, seq, ext, s) != expected) state.SkipWithError("frame refused");
        benchmark::DoNotOptimize(e);
    }
    Count_Frames(state);
}

void Parse_And_Answer(benchmark::State &state, const std::string &frame, const TReceiver_Settings &s,
                      TDC9_Parse_Result expected) {
    Read_Buffer read(frame);
    char reply[DC9_Reply_Buffer_Size];
    for (auto _ : state) {
        TDC9_Event e{};
        uint32_t seq;
        TDC9_Extended_Data ext;
        const TDC9_Parse_Result r = read.Parse(e, seq, ext, s);
        if (r != expected) state.SkipWithError("frame refused");
        // The parse result is passed on as the reply kind. DoNotOptimize keeps the builder's
        // result from being dropped as unused.
        benchmark::DoNotOptimize(DC9_Build_Reply(static_cast<TDC9_Reply>(r), e, seq, reply, s));
    }
    Count_Frames(state);
}

void BM_Parse_Plain_ADM_CID(benchmark::State &state) {
    Parse_Frame(state, Plain_Frame, TReceiver_Settings{}, Parse_Plain_OK);
}
void BM_Parse_Encrypted_AES128_64B(benchmark::State &state) {
    Parse_Frame(state, Encrypted_Frame(AES_128), Aes_Settings(AES_128), Parse_Encrypted_OK);
}
void BM_Parse_Encrypted_AES256_64B(benchmark::State &state) {
    Parse_Frame(state, Encrypted_Frame(AES_256), Aes_Settings(AES_256), Parse_Encrypted_OK);
}

void BM_Build_Reply_ACK(benchmark::State &state) {
    TDC9_Event e{};
    std::strcpy(e.Receiver_Nr, "1");
    std::strcpy(e.Line_Nr, "1");
    std::strcpy(e.Account, "1234");
    const TReceiver_Settings s{};
    char reply[DC9_Reply_Buffer_Size];
    // The sequence number stays 12 in every round, so each call builds the same reply.
    for (auto _ : state) benchmark::DoNotOptimize(DC9_Build_Reply(Reply_ACK, e, 12, reply, s));
    Count_Frames(state);
}

void BM_Build_Reply_ACK_Encrypted_AES256(benchmark::State &state) {
    TDC9_Event e{};
    std::strcpy(e.Receiver_Nr, "1");
    std::strcpy(e.Line_Nr, "1");
    std::strcpy(e.Account, "1234");
    const TReceiver_Settings s = Aes_Settings(AES_256);
    char reply[DC9_Reply_Buffer_Size];
    for (auto _ : state) benchmark::DoNotOptimize(DC9_Build_Reply(Reply_ACK_Encrypted, e, 12, reply, s));
    Count_Frames(state);
}

void BM_Plain_Parse_And_ACK(benchmark::State &state) {
    Parse_And_Answer(state, Plain_Frame, TReceiver_Settings{}, Parse_Plain_OK);
}
void BM_AES256_Parse_And_Encrypted_ACK(benchmark::State &state) {
    Parse_And_Answer(state, Encrypted_Frame(AES_256), Aes_Settings(AES_256), Parse_Encrypted_OK);
}

// One block through the given direction with an expanded key of state.range(0) bits.
void Block_Bench(benchmark::State &state, void (*crypt)(uint8_t *, const uint8_t *, int)) {
    // Only the AES-NI variants depend on the CPU. The portable ones and the selected ones run
    // everywhere.
    if ((crypt == AES_NI_Encrypt_Block || crypt == AES_NI_Decrypt_Block) && !AES_NI_Available()) {
        state.SkipWithError("this CPU has no AES instructions");
        return;
    }
    // The key length comes from the Arg values given at registration: 128, 192 or 256.
    const int bits = static_cast<int>(state.range(0));
    uint8_t key[32] = {1, 2, 3};
    uint8_t rk[AES_Max_Round_Key_Bytes];
    AES_Key_Expansion(key, bits, rk);
    uint8_t block[16] = {};
    // The block is encrypted or decrypted in place again and again, so each round works on the
    // output of the round before it.
    for (auto _ : state) {
        crypt(block, rk, bits / 32 + 6);
        benchmark::DoNotOptimize(block);
    }
    // This counts 16 bytes per round, so the report shows a byte rate for a single block.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_AES_Encrypt_Block(benchmark::State &state) { Block_Bench(state, AES_Encrypt_Block); }
void BM_AES_Decrypt_Block(benchmark::State &state) { Block_Bench(state, AES_Decrypt_Block); }
void BM_AES_Portable_Encrypt_Block(benchmark::State &state) { Block_Bench(state, AES_Portable_Encrypt_Block); }
void BM_AES_Portable_Decrypt_Block(benchmark::State &state) { Block_Bench(state, AES_Portable_Decrypt_Block); }
void BM_AES_NI_Encrypt_Block(benchmark::State &state) { Block_Bench(state, AES_NI_Encrypt_Block); }
void BM_AES_NI_Decrypt_Block(benchmark::State &state) { Block_Bench(state, AES_NI_Decrypt_Block); }

void BM_AES_Key_Expansion(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    uint8_t key[32] = {1, 2, 3};
    uint8_t rk[AES_Max_Round_Key_Bytes];
    // The whole expansion is timed on each round. No byte count is set, so only the time per
    // expansion is reported.
    for (auto _ : state) {
        AES_Key_Expansion(key, bits, rk);
        benchmark::DoNotOptimize(rk);
    }
}

} // namespace

BENCHMARK(BM_Parse_Plain_ADM_CID);
BENCHMARK(BM_Parse_Encrypted_AES128_64B);
BENCHMARK(BM_Parse_Encrypted_AES256_64B);
BENCHMARK(BM_Build_Reply_ACK);
BENCHMARK(BM_Build_Reply_ACK_Encrypted_AES256);
BENCHMARK(BM_Plain_Parse_And_ACK);
BENCHMARK(BM_AES256_Parse_And_Encrypted_ACK);
// Each Arg runs the benchmark once with that key length in state.range(0).
BENCHMARK(BM_AES_Encrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_Decrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_Portable_Encrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_Portable_Decrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_NI_Encrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_NI_Decrypt_Block)->Arg(128)->Arg(192)->Arg(256);
BENCHMARK(BM_AES_Key_Expansion)->Arg(128)->Arg(192)->Arg(256);

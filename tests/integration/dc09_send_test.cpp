// The dc09-send transmitter against a small loopback receiver built on TServerSocket.
#include <gtest/gtest.h>

#include "dc09_frame.h"
#include "platform/sockets.h"
#include "receiver/aes.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using platform::TCustomWinSocket;
using platform::TError_Event;
using platform::TServerSocket;

namespace {

// Two directory levels up from the running test binary, then tools/dc09-send. If readlink fails,
// dir stays empty and the path becomes /tools/dc09-send/dc09-send.
std::string Tool_Path() {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = std::string(self, n > 0 ? size_t(n) : 0);
    dir = dir.substr(0, dir.rfind('/'));         // build/tests
    dir = dir.substr(0, dir.rfind('/'));         // build
    return dir + "/tools/dc09-send/dc09-send";
}

// One tool run: its stdout and stderr merged, and its exit code, or -1 when popen failed or the
// tool did not exit normally.
struct TRun {
    std::string out;
    int status = -1;
};

// Runs the tool on a worker thread while the event loop serves the loopback receiver.
TRun Run_Tool(const std::string &args, int timeout_ms = 60000) {
    TRun run;
    std::atomic<bool> done{false};
    // Only the worker writes run, and this thread reads it only after join, so no lock is needed.
    std::thread worker([&] {
        FILE *p = popen((Tool_Path() + " " + args + " 2>&1").c_str(), "r");
        if (p) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
            int st = pclose(p);
            // An end through a signal counts as -1, which no test expects.
            run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        done = true;
    });
    // Returns after timeout_ms even if the tool still runs, but the join below still blocks until
    // the tool exits; the timeout bounds the serving, not the wait.
    Wait_Until([&] { return done.load(); }, timeout_ms);
    worker.join();
    return run;
}

// The CRC is worked bit by bit, low bit first, starting from 0. Each bit of the byte is compared
// with the CRC's low bit, the CRC shifts right, and on a mismatch it is XORed with 0xA001.
uint16_t Crc16_Bitwise(const std::string &s) {
    uint16_t crc = 0;
    for (unsigned char b : s) {
        for (int i = 0; i < 8; ++i) {
            bool mix = ((b >> i) & 1) != (crc & 1);
            crc = static_cast<uint16_t>(crc >> 1);
            if (mix) crc ^= 0xA001;
        }
    }
    return crc;
}

// Four upper-case hex digits, zero-padded: 20 gives "0014". Callers take substr(2) for one byte,
// so 0x0E gives "000E" and then "0E".
std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// Builds LF, the body's CRC and length as Hex4, the body, then CR. For "\"ACK\"0012R1L1#1234[]"
// the length is 20, written 0014, as in the good-ACK reply below.
std::string Frame_Of(const std::string &body) {
    return "\n" + Hex4(Crc16_Bitwise(body)) + Hex4(unsigned(body.size())) + body + "\r";
}

// Turns hex digit pairs into bytes. A trailing odd digit is dropped, and a pair that is not hex
// makes std::stoi throw.
std::string From_Hex(const std::string &hex) {
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s;
}

bool Have_Openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// AES-CBC with a zero IV and no padding through the openssl command: hex in, hex out.
std::string Openssl_Cbc(bool encrypt, int bits, const std::string &key_hex, const std::string &data_hex) {
    // The data goes through files in a temporary folder. An empty string comes back when the
    // folder cannot be made or openssl fails, and the callers' size checks then catch it.
    const Temp_Dir dir("dc09send");
    if (dir.Root().empty()) return "";
    const std::string in = dir.Path("in"), out = dir.Path("out");
    {
        std::ofstream f(in, std::ios::binary);
        f << From_Hex(data_hex);
    }
    // With -nopad the data must be whole 16-byte blocks. The IV is 32 zero hex digits, that is 16
    // zero bytes.
    std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") + " -aes-" + std::to_string(bits) +
                      "-cbc -nopad -K " + key_hex + " -iv " + std::string(32, '0') + " -in " + in + " -out " + out;
    std::string hex;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (unsigned char c : bytes) hex += Hex4(c).substr(2);
    }
    return hex;
}

class Dc09_Send : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(Tool_Path().c_str(), X_OK) != 0) GTEST_SKIP() << "dc09-send not built";
        // Port 0 lets the system pick a free port; Target reads it back through Local_Port.
        server.Set_Port(0);
        server.OnClientError = [](TCustomWinSocket *, TError_Event, int) { return platform::Status_Ok(); };
        // Each read is taken as one whole frame and answered with reply. An empty reply closes the
        // connection instead, which gives the "no reply" case.
        server.OnClientRead = [this](TCustomWinSocket *s) {
            std::string chunk = s->ReceiveText();
            frames.push_back(chunk);
            if (!reply.empty()) s->SendText(reply);
            else s->Close();
        };
        server.Open();
    }
    // The tool waits for this process's server, which answers from the event loop of a machine
    // that may be busy.
    std::string Target() const {
        return "--host 127.0.0.1 --port " + std::to_string(server.Local_Port()) + " --timeout " +
               std::to_string(Progress_Deadline_Ms);
    }

    TServerSocket server;
    std::string reply;
    std::vector<std::string> frames;
};

// No Target is given, and the test expects only the printed frame, with <LF> and <CR> written out
// for the first and last bytes.
TEST_F(Dc09_Send, Builds_The_Frame_Of_The_Worked_Example) {
    TRun run = Run_Tool("--print --seq 12 --account 1234 --receiver 1 --line 1 --qualifier 1 --event 401 "
                        "--group 01 --zone 001");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("frame: <LF>E7440029\"ADM-CID\"0012R1L1#1234[#1234|1401 01 001]<CR>\n", run.out);
}

TEST_F(Dc09_Send, Sends_A_Frame_And_Checks_The_Reply) {
    // Every case sends the same frame; only the receiver's reply changes. The CRC case differs
    // from the good ACK in the CRC field alone (5772), and the length case in the length alone
    // (0015). The lower-case reply carries the CRC the null-message test accepts as 80B6, so the
    // tool compares CRC digits as upper-case text.
    struct Case { const char *name; std::string reply; int status; const char *verdict; };
    const Case cases[] = {
        {"good ACK", "\n57710014\"ACK\"0012R1L1#1234[]\r", 0, "reply id ACK, CRC ok, length ok"},
        {"wrong CRC", "\n57720014\"ACK\"0012R1L1#1234[]\r", 1, "reply id ACK, CRC WRONG, length ok"},
        {"wrong length", "\n57710015\"ACK\"0012R1L1#1234[]\r", 1, "reply id ACK, CRC ok, length WRONG"},
        {"lower-case CRC", "\n80b6000E\"DUH\"0000L0#[]\r", 1, "reply id DUH, CRC WRONG, length ok"},
        {"no reply", "", 1, "no complete reply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        reply = c.reply;
        // The extended blocks follow the closing bracket, and the time stamp follows them after an
        // underscore, as body below shows.
        TRun run = Run_Tool(Target() + " --seq 12 --ext [Q45][B10.0.0.1] --time 13:05:22,03-14-2024");
        EXPECT_EQ(c.status, run.status) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.verdict)) << run.out;
        // One read per run: the whole frame arrived as one chunk.
        ASSERT_EQ(1u, frames.size());
        const std::string body = "\"ADM-CID\"0012R1L1#1234[#1234|1401 01 001][Q45][B10.0.0.1]_13:05:22,03-14-2024";
        EXPECT_EQ(Frame_Of(body), frames[0]);
    }
}

TEST_F(Dc09_Send, Null_Message_Without_Header_Fields) {
    reply = "\n80B6000E\"DUH\"0000L0#[]\r";
    // Empty account, receiver and line fields drop out of the header entirely, leaving only "[]"
    // after the sequence number.
    TRun run = Run_Tool(Target() + " --null --account '' --receiver '' --line '' --seq 9999");
    EXPECT_EQ(0, run.status) << run.out;
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(Frame_Of("\"NULL\"9999[]"), frames[0]);
}

// The encrypted block checked with the openssl command, a third implementation.
TEST_F(Dc09_Send, Encrypted_Frame_And_Encrypted_Reply_Match_An_Independent_Cipher) {
    if (!Have_Openssl()) GTEST_SKIP() << "no openssl command";
    // The tool always gets the whole 64-digit key, while openssl gets only its first bits/4 digits
    // (32, 48 or 64). The frame therefore matches only if the tool uses the key's leading bits/8
    // bytes.
    const std::string key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        const std::string k = key.substr(0, size_t(bits / 4));
        // The reply: 10 pad bytes, the bar and the receiver's time stamp, enciphered.
        const std::string plain = std::string(10, '\x10') + "|]_13:05:22,03-14-2024";
        std::string plain_hex;
        for (unsigned char c : plain) plain_hex += Hex4(c).substr(2);
        const std::string cipher = Openssl_Cbc(true, bits, k, plain_hex);
        ASSERT_EQ(64u, cipher.size());
        // The reply's "[" is left open here; its closing bracket lies inside the enciphered text,
        // after the bar.
        reply = Frame_Of("\"*ACK\"0012R1L1#1234[" + cipher);
        frames.clear();

        TRun run = Run_Tool(Target() + " --seq 12 --aes " + std::to_string(bits) + " --key " + key +
                            " --ext [Q7] --time 01:02:03,04-05-2024");
        EXPECT_EQ(0, run.status) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("reply id *ACK, CRC ok, length ok")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("deciphered: ]_13:05:22,03-14-2024")) << run.out;

        ASSERT_EQ(1u, frames.size());
        const std::string &f = frames[0];
        const std::string head = "\"*ADM-CID\"0012R1L1#1234[";
        ASSERT_GT(f.size(), 10 + head.size());
        // Drops the leading LF and 8 hex digits (9 bytes) and the trailing CR, so the body can be
        // framed again and compared.
        const std::string body = f.substr(9, f.size() - 10);
        EXPECT_EQ(Frame_Of(body), f);
        ASSERT_EQ(head, body.substr(0, head.size()));
        const std::string block = body.substr(head.size());
        // The block must be whole 16-byte blocks (32 hex digits each), as openssl -nopad needs for
        // deciphering.
        ASSERT_EQ(0u, block.size() % 32);
        const std::string text = From_Hex(Openssl_Cbc(false, bits, k, block));
        const std::string tail = "|#1234|1401 01 001][Q7]_01:02:03,04-05-2024";
        ASSERT_GE(text.size(), tail.size());
        // Everything from the first bar onward must be the plain message; the pad before it may
        // have any length.
        EXPECT_EQ(tail, text.substr(text.find('|')));
        EXPECT_EQ(text.size(), text.find('|') + tail.size()); // nothing but pad before the bar
    }
}

// DC-09 forbids "|", "[" and "]" in the pad (receivers refuse such frames); the pad is random,
// so many frames are deciphered (with the receiver's own cipher) to see every kind of pad byte.
TEST(Dc09_Frame, Pad_Holds_Only_Allowed_Characters) {
    dc09::TFrame_Options f;
    f.aes_bits = 128;
    f.key.assign(16, 0x5A);
    uint8_t round_keys[AES_Max_Round_Key_Bytes];
    AES_Key_Expansion(f.key.data(), 128, round_keys);
    size_t pad_bytes = 0;
    for (unsigned seq = 0; seq < 400; ++seq) {
        // zone takes the last three hex digits of seq: 26 gives "001A", then "01A". With 0 to 15
        // x's in extended, the plain text length, and with it the pad length, keeps changing.
        f.zone = Hex4(seq).substr(1); // a different plain text length now and then
        f.extended = std::string(seq % 16, 'x');
        const std::string frame = dc09::Build_Frame(f, seq);
        const size_t open = frame.find('[');
        ASSERT_NE(std::string::npos, open);
        // The cipher is the hex between the first "[" and the final CR.
        std::string cipher = From_Hex(frame.substr(open + 1, frame.size() - open - 2));
        ASSERT_EQ(0u, cipher.size() % 16);
        std::string plain;
        // CBC is deciphered by hand. Each block is decrypted and XORed with the previous cipher
        // block, which is zeros for the first block, and then becomes the next chain.
        uint8_t chain[16] = {};
        for (size_t b = 0; b < cipher.size(); b += 16) {
            uint8_t block[16];
            std::memcpy(block, cipher.data() + b, 16);
            AES128_Decrypt_Block(block, round_keys);
            for (int i = 0; i < 16; ++i) plain += static_cast<char>(block[i] ^ chain[i]);
            std::memcpy(chain, cipher.data() + b, 16);
        }
        const size_t bar = plain.find('|');
        ASSERT_NE(std::string::npos, bar) << seq;
        // At least one pad byte always comes before the bar.
        ASSERT_GE(bar, 1u);
        EXPECT_EQ("|#1234|1401 01 " + f.zone + "]" + f.extended, plain.substr(bar)) << seq;
        // The pad is everything before the first bar, so it can hold no bar. This loop checks the
        // rest of the rule: printable ASCII and no brackets.
        for (size_t i = 0; i < bar; ++i) {
            const char c = plain[i];
            EXPECT_TRUE(c >= 0x20 && c <= 0x7E && c != '[' && c != ']') << seq << ": pad byte " << int(c);
        }
        pad_bytes += bar;
    }
    // 400 frames must give more than 2000 pad bytes, which is over 5 per frame on average.
    EXPECT_GT(pad_bytes, 2000u); // enough draws that a forbidden character would show up
}

TEST_F(Dc09_Send, Load_Mode_Sends_Each_Next_Frame_On_The_Reply) {
    reply = "\n57710014\"ACK\"0012R1L1#1234[]\r";
    TRun run = Run_Tool(Target() + " --count 300 --connections 8");
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("frames=300 answered=300 connections=8")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("ack=300 ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("p99_us=")) << run.out;
    // Each frame reached the server in a read of its own, so frames.size equals the frame count.
    EXPECT_EQ(300u, frames.size()); // one frame per read: never two frames in one chunk
}

// --reconnect: every frame on a connection of its own, as transmitters that reconnect for every
// frame; a connection closed without an answer costs its frame only.
TEST_F(Dc09_Send, Reconnect_Mode_Sends_Each_Frame_On_A_Connection_Of_Its_Own) {
    const std::string ack = "\n57710014\"ACK\"0012R1L1#1234[]\r";
    int connects = 0;
    server.OnClientConnect = [&](TCustomWinSocket *) { ++connects; };
    // Every 10th frame read closes its connection without an answer. Of 100 frames, 10 go
    // unanswered and count as errors, 90 are answered, and the run exits with 1.
    server.OnClientRead = [&](TCustomWinSocket *s) {
        frames.push_back(s->ReceiveText());
        if (frames.size() % 10 == 0) s->Close();
        else s->SendText(ack);
    };
    TRun run = Run_Tool(Target() + " --count 100 --connections 4 --reconnect");
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("frames=100 answered=90 connections=4")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("errors=10")) << run.out;
    // 100 connects for 100 frames: one connection per frame.
    EXPECT_EQ(100, connects);
    EXPECT_EQ(100u, frames.size());
}

TEST_F(Dc09_Send, Refuses_Bad_Options) {
    // Each of these must end the run with exit code 2: an out-of-range value, a key that is short,
    // not hex or given alone, an unknown option, or a stray word.
    for (const char *args : {"--aes 100", "--key 00", "--aes 128 --key 0011", "--aes 128 --key zz", "--port 0",
                             "--seq 10000", "--bogus", "stray"}) {
        SCOPED_TRACE(args);
        TRun run = Run_Tool(args);
        EXPECT_EQ(2, run.status) << run.out;
    }
    TRun help = Run_Tool("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("Usage: dc09-send"));
}

} // namespace

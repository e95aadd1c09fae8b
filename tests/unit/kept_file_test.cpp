// A kept file that mirrors an image in memory, watched: whatever another program does to the file,
// or to the folders and links its path leads through, the file at the path holds the image again
// at once, without waiting for a write of the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unistd.h>

#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "platform/kept_file.h"

namespace {

namespace fs = std::filesystem;
using platform::TKept_File;

constexpr size_t Image_Size = 64 * 1024;

std::atomic<int> Restores{0};
void Count_Restore(const std::string &, TKept_File::TFound, int64_t, size_t) { ++Restores; }

// The file's folder, reached from root as the case lays it out; path: the file as the program
// names it. older: the file as it was before the program's last write.
struct Layout {
    std::string root;
    std::string folder;
    std::string path;
    std::vector<char> older;
};

void Swap(const std::string &folder, const std::string &copy) {
    fs::rename(folder, folder + ".old");
    fs::rename(copy, folder);
}

struct Kept_Case {
    const char *name;
    // Makes the folders (and links) and returns the folder the file is in, as the program names it.
    std::function<std::string(const std::string &root)> lay_out;
    // Before the program's last write: what the case will need of the file as it was then.
    std::function<void(Layout &)> before;
    std::function<void(Layout &)> act;
};

std::string Plain(const std::string &root) {
    fs::create_directories(root + "/data/app");
    return root + "/data/app";
}

void Copy_Folder(const std::string &from, const std::string &to) { fs::copy(from, to, fs::copy_options::recursive); }

const Kept_Case Cases[] = {
    {"cut", Plain, nullptr, [](Layout &l) { ASSERT_EQ(0, truncate(l.path.c_str(), Image_Size / 2)); }},
    {"cut and grown back", Plain, nullptr,
     [](Layout &l) {
         ASSERT_EQ(0, truncate(l.path.c_str(), Image_Size / 2));
         ASSERT_EQ(0, truncate(l.path.c_str(), Image_Size));
     }},
    {"written in place by another program", Plain, nullptr,
     [](Layout &l) {
         const int fd = open(l.path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(100, pwrite(fd, std::string(100, 'x').data(), 100, 0));
         close(fd);
     }},
    {"an older copy copied over it", Plain, nullptr, [](Layout &l) { Write_File(l.path, l.older); }},
    {"an older copy renamed over it", Plain, [](Layout &l) { fs::copy_file(l.path, l.folder + "/older"); },
     [](Layout &l) { fs::rename(l.folder + "/older", l.path); }},
    {"its folder swapped with an older copy", Plain, [](Layout &l) { Copy_Folder(l.folder, l.folder + ".copy"); },
     [](Layout &l) { Swap(l.folder, l.folder + ".copy"); }},
    {"its parent swapped with an older copy", Plain,
     [](Layout &l) { Copy_Folder(l.root + "/data", l.root + "/data.copy"); },
     [](Layout &l) { Swap(l.root + "/data", l.root + "/data.copy"); }},
    {"a folder above a linked folder's target swapped",
     [](const std::string &root) {
         fs::create_directories(root + "/real/data/app");
         fs::create_directory_symlink(root + "/real/data", root + "/data");
         return root + "/data/app";
     },
     [](Layout &l) { Copy_Folder(l.root + "/real", l.root + "/real.copy"); },
     [](Layout &l) { Swap(l.root + "/real", l.root + "/real.copy"); }},
    {"a linked file's target folder swapped",
     [](const std::string &root) {
         fs::create_directories(root + "/data/app");
         fs::create_directories(root + "/elsewhere/target");
         fs::create_symlink(root + "/elsewhere/target/kept.dat", root + "/data/app/kept.dat");
         return root + "/data/app";
     },
     [](Layout &l) { Copy_Folder(l.root + "/elsewhere/target", l.root + "/elsewhere/target.copy"); },
     [](Layout &l) { Swap(l.root + "/elsewhere/target", l.root + "/elsewhere/target.copy"); }},
    {"a link pointed at an older copy",
     [](const std::string &root) {
         fs::create_directories(root + "/data/app");
         fs::create_directories(root + "/elsewhere");
         fs::create_symlink(root + "/elsewhere/kept.dat", root + "/data/app/kept.dat");
         return root + "/data/app";
     },
     [](Layout &l) { fs::copy_file(l.root + "/elsewhere/kept.dat", l.root + "/elsewhere/older"); },
     [](Layout &l) {
         fs::create_symlink(l.root + "/elsewhere/older", l.folder + "/new-link");
         fs::rename(l.folder + "/new-link", l.path);
     }},
};

class Kept_File_Watched : public ::testing::TestWithParam<Kept_Case> {};

TEST_P(Kept_File_Watched, Holds_The_Image_Again_At_Once) {
    const Kept_Case &c = GetParam();
    Temp_Dir dir;
    Layout l;
    l.root = dir.Root();
    l.folder = c.lay_out(l.root);
    l.path = l.folder + "/kept.dat";

    std::mutex memory_lock;
    std::vector<char> memory(Image_Size);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>(i * 13 + 1);
    Write_File(l.path, memory);
    l.older = memory;
    const TKept_File::TImage image{Image_Size, [&memory](char *to) { std::copy(memory.begin(), memory.end(), to); }};

    Restores = 0;
    TKept_File kept(nullptr, Count_Restore);
    ASSERT_EQ(0, kept.Check(l.path, image));
    kept.Watch_Changes([&] {
        std::lock_guard<std::mutex> g(memory_lock);
        kept.Check(l.path, image);
    });
    if (c.before) c.before(l);
    {
        // The program's last write: in memory and in the file.
        std::lock_guard<std::mutex> g(memory_lock);
        memory[1000] = 'N';
        ASSERT_EQ(0, kept.Pwrite(l.path, {{&memory[1000], 1, 1000}}, nullptr, true, &image));
    }
    EXPECT_EQ(0, Restores.load());

    c.act(l);
    // (The restore is counted once it is written: the file may show it first.)
    EXPECT_TRUE(Wait_Until([&] { return Restores.load() >= 1 && Read_File(l.path) == memory; }, 30000));
    kept.Stop_Watching();
}

INSTANTIATE_TEST_SUITE_P(Cases, Kept_File_Watched, ::testing::ValuesIn(Cases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// The program's own writes through a write call (no mapping: a file it may only write, or a part
// past the mapped end) are reported by the kernel like another program's: they are no change.
TEST(Kept_File_Watched, Its_Own_Writes_Are_No_Change) {
    Temp_Dir dir;
    const std::string path = dir.Path("kept.dat");
    std::mutex memory_lock;
    std::vector<char> memory(Image_Size, 'a');
    Write_File(path, memory);
    const TKept_File::TImage image{Image_Size, [&memory](char *to) { std::copy(memory.begin(), memory.end(), to); }};
    Restores = 0;
    TKept_File kept(nullptr, Count_Restore);
    ASSERT_EQ(0, kept.Check(path, image));
    kept.Watch_Changes([&] {
        std::lock_guard<std::mutex> g(memory_lock);
        kept.Check(path, image);
    });
    for (int i = 0; i < 20; ++i) {
        std::lock_guard<std::mutex> g(memory_lock);
        memory[static_cast<size_t>(i)] = 'b';
        // The same change through a write call, as the program's fallback makes it, under the lock.
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(1, pwrite(fd, &memory[static_cast<size_t>(i)], 1, i));
        close(fd);
    }
    ASSERT_TRUE(Wait_Until(platform::Kept_Files_Watch_Idle, 30000));
    EXPECT_EQ(0, Restores.load());
    EXPECT_EQ(memory, Read_File(path));
    kept.Stop_Watching();
}

} // namespace

// A kept file that mirrors an image in memory, watched: whatever another program does to the file,
// or to the folders and links its path leads through, the file at the path holds the image again
// at once, without waiting for a write of the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <unistd.h>

#include "common/locked_folder.h"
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

// ---- A file gone from its path ------------------------------------------------------------

struct Gone_Case {
    const char *name;
    // Makes the folders (and links) and returns the file's path as the program names it.
    std::function<std::string(const std::string &root)> lay_out;
    std::function<void(const std::string &root)> act;
    TKept_File::TFound found;
    // Where the image is expected again (relative to root), and a regular file expected there.
    const char *holds;
};

std::string Plain_File(const std::string &root) { return Plain(root) + "/kept.dat"; }

std::string Linked_File(const std::string &root) {
    fs::create_directories(root + "/data/app");
    fs::create_directories(root + "/elsewhere");
    fs::create_symlink(root + "/elsewhere/kept.dat", root + "/data/app/kept.dat");
    return root + "/data/app/kept.dat";
}

const Gone_Case Gone_Cases[] = {
    {"removed", Plain_File, [](const std::string &root) { fs::remove(root + "/data/app/kept.dat"); },
     TKept_File::TFound::Removed, "/data/app/kept.dat"},
    {"moved away", Plain_File,
     [](const std::string &root) { fs::rename(root + "/data/app/kept.dat", root + "/data/kept.moved"); },
     TKept_File::TFound::Moved, "/data/app/kept.dat"},
    {"renamed in its folder", Plain_File,
     [](const std::string &root) { fs::rename(root + "/data/app/kept.dat", root + "/data/app/kept.bak"); },
     TKept_File::TFound::Moved, "/data/app/kept.dat"},
    // The link's target still has its name: the path now leads nowhere, and gets a file of its own.
    {"the link on its path removed", Linked_File, [](const std::string &root) { fs::remove(root + "/data/app/kept.dat"); },
     TKept_File::TFound::Moved, "/data/app/kept.dat"},
    // The link stays: its target is made again where it was.
    {"a linked file's target removed", Linked_File,
     [](const std::string &root) { fs::remove(root + "/elsewhere/kept.dat"); }, TKept_File::TFound::Removed,
     "/elsewhere/kept.dat"},
};

struct Told {
    std::mutex lock;
    std::vector<TKept_File::TFound> restored;
    std::vector<int> unmade;
};
Told *Telling = nullptr;
void Tell_Restored(const std::string &, TKept_File::TFound found, int64_t, size_t) {
    std::lock_guard<std::mutex> g(Telling->lock);
    Telling->restored.push_back(found);
}
void Tell_Unmade(const std::string &, TKept_File::TFound, int error) {
    std::lock_guard<std::mutex> g(Telling->lock);
    Telling->unmade.push_back(error);
}

// The memory a kept file mirrors, and the file watched as the stores watch theirs.
struct Mirrored {
    std::mutex lock;
    std::vector<char> memory = std::vector<char>(Image_Size);
    TKept_File::TImage image{Image_Size, [this](char *to) { std::copy(memory.begin(), memory.end(), to); }};
    Told told;
    TKept_File kept{nullptr, Tell_Restored, Tell_Unmade};
    std::string path;

    explicit Mirrored(std::string at) : path(std::move(at)) {
        Telling = &told;
        for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<char>(i * 7 + 3);
    }
    ~Mirrored() {
        kept.Stop_Watching();
        Telling = nullptr;
    }
    void Watch() {
        kept.Watch_Changes([this] {
            std::lock_guard<std::mutex> g(lock);
            kept.Check(path, image);
        });
    }
    // The program's own write of one byte, in memory and in the file.
    int Write(size_t at, char value) {
        std::lock_guard<std::mutex> g(lock);
        memory[at] = value;
        return kept.Pwrite(path, {{&memory[at], 1, static_cast<off_t>(at)}}, nullptr, true, &image);
    }
    std::vector<TKept_File::TFound> Restored() {
        std::lock_guard<std::mutex> g(told.lock);
        return told.restored;
    }
    std::vector<int> Unmade() {
        std::lock_guard<std::mutex> g(told.lock);
        return told.unmade;
    }
};

class Kept_File_Gone : public ::testing::TestWithParam<Gone_Case> {};

// Nothing at the path any more: the watch makes the file again from memory at once, without a
// write of the program's own, says what became of it, and the writes go on into the new file.
TEST_P(Kept_File_Gone, Is_Made_Again_From_Memory_At_Once) {
    const Gone_Case &c = GetParam();
    Temp_Dir dir;
    Mirrored m(c.lay_out(dir.Root()));
    Write_File(m.path, m.memory);
    ASSERT_EQ(0, m.kept.Check(m.path, m.image));
    m.Watch();
    ASSERT_EQ(0, m.Write(10, 'a'));

    c.act(dir.Root());
    const std::string holds = dir.Root() + c.holds;
    EXPECT_TRUE(Wait_Until([&] { return m.Restored().size() == 1 && Read_File(holds) == m.memory; }));
    EXPECT_EQ(std::vector<TKept_File::TFound>{c.found}, m.Restored());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(holds)));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(holds).permissions());
    EXPECT_FALSE(fs::exists(holds + ".new")) << "no temporary file is left";
    ASSERT_EQ(0, m.Write(20, 'b'));
    EXPECT_EQ(m.memory, Read_File(m.path));
    EXPECT_TRUE(m.Unmade().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Kept_File_Gone, ::testing::ValuesIn(Gone_Cases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// Where the file cannot be made (its folder gone, or one that may not be written), the write
// fails and says why each time; the watch tries again by itself, and the file is made as soon as
// it can be, with the whole image.
TEST(Kept_File_Gone, Is_Made_As_Soon_As_It_Can_Be) {
    struct Case { const char *name; std::function<bool(const std::string &root, bool blocked)> block; };
    const Case cases[] = {
        {"its folder gone",
         [](const std::string &root, bool blocked) {
             if (blocked) fs::rename(root + "/data/app", root + "/data/app.away");
             else fs::create_directory(root + "/data/app");
             return true;
         }},
        {"its folder read-only", [](const std::string &root, bool blocked) { return Lock_Folder(root + "/data/app", blocked); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        Mirrored m(Plain_File(dir.Root()));
        Write_File(m.path, m.memory);
        ASSERT_EQ(0, m.kept.Check(m.path, m.image));
        // Not watched yet: the failure is met by the program's own write.
        fs::remove(m.path);
        if (!c.block(dir.Root(), true)) {
            GTEST_SKIP() << "a folder cannot be made read-only here";
        }
        const int error = m.Write(30, 'c');
        EXPECT_NE(0, error);
        EXPECT_TRUE(m.kept.Owed());
        EXPECT_EQ(std::vector<int>{error}, m.Unmade());
        EXPECT_FALSE(fs::exists(m.path));
        EXPECT_FALSE(fs::exists(m.path + ".new"));

        m.Watch();
        c.block(dir.Root(), false);
        EXPECT_TRUE(Wait_Until([&] { return Read_File(m.path) == m.memory; }));
        EXPECT_EQ(std::vector<TKept_File::TFound>{TKept_File::TFound::Removed}, m.Restored());
        EXPECT_FALSE(m.kept.Owed());
    }
}

// A disk too small for the file: nothing shorter than the image is ever left at the path, nor a
// half-made file beside it.
TEST(Kept_File_Gone, A_File_That_Does_Not_Fit_Is_Not_Left_Short) {
    Temp_Dir dir;
    Mirrored m(Plain_File(dir.Root()));
    Write_File(m.path, m.memory);
    ASSERT_EQ(0, m.kept.Check(m.path, m.image));
    fs::remove(m.path);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = Image_Size / 2;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const int error = m.Write(40, 'd');
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(EFBIG, error);
    EXPECT_FALSE(fs::exists(m.path));
    EXPECT_FALSE(fs::exists(m.path + ".new"));
    // A leftover of a make cut short by a crash is no obstacle.
    Write_File(m.path + ".new", std::vector<char>(100, 'x'));
    ASSERT_EQ(0, m.Write(40, 'd'));
    EXPECT_EQ(m.memory, Read_File(m.path));
    EXPECT_FALSE(fs::exists(m.path + ".new"));
}

// What is no regular file is never written over, gone file or not; nor is anything that appears
// at the path while the file is being made.
TEST(Kept_File_Gone, Never_Writes_Over_What_Is_No_Regular_File) {
    Temp_Dir dir;
    Mirrored m(Plain_File(dir.Root()));
    Write_File(m.path, m.memory);
    ASSERT_EQ(0, m.kept.Check(m.path, m.image));
    fs::remove(m.path);
    fs::create_directory(m.path);
    EXPECT_EQ(EISDIR, m.Write(50, 'e'));
    EXPECT_TRUE(fs::is_directory(m.path));
    fs::remove(m.path);
    fs::create_symlink("/dev/null", m.path);
    EXPECT_EQ(ENOTSUP, m.Write(50, 'e'));
    EXPECT_TRUE(fs::is_symlink(m.path));
}

} // namespace

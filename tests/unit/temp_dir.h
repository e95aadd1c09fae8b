// A temporary folder removed with everything in it at the end of the test.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <cstdlib>

class Temp_Dir {
public:
    Temp_Dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvel_test_XXXXXX").string();
        // mkdtemp swaps the trailing XXXXXX for unique characters in place, so the template needs
        // a writable buffer.
        path_ = mkdtemp(tmpl.data());
    }
    ~Temp_Dir() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing; a failed removal is ignored.
        std::filesystem::remove_all(path_, ec);
    }
    // With no name, this gives the folder itself with a trailing slash.
    std::string Path(const std::string &name = "") const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<char> Read_File(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // A missing file gives an empty vector.
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void Write_File(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

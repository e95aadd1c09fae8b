// A temporary folder removed with everything in it at the end of the test.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class Temp_Dir {
public:
    explicit Temp_Dir(const std::string &prefix = "korvel_test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~Temp_Dir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Temp_Dir(const Temp_Dir &) = delete;
    Temp_Dir &operator=(const Temp_Dir &) = delete;

    // The folder itself, without a trailing slash; empty when it could not be made.
    const std::string &Root() const { return path_; }
    std::string Path(const std::string &name = "") const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<char> Read_File(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void Write_File(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A temporary directory for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvelle::fm::storage {

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a string of
        // its own that may be changed.
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvelle-db-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    // The error_code form keeps remove_all from throwing out of a destructor. path_ is empty when
    // mkdtemp failed, and then nothing is removed.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& data) {
    // An existing file is replaced whole: without trunc the intent would depend on the default
    // mode of ofstream.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace corvelle::fm::storage

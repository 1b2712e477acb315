// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes away; and the files a
// test writes and reads in it.
#pragma once

#include "core/raw_file.hpp"

#include <boost/filesystem.hpp>

#include <string>

namespace kel::testing {

class scoped_test_directory {
public:
    scoped_test_directory()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("kel-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~scoped_test_directory() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    scoped_test_directory(const scoped_test_directory&) = delete;
    scoped_test_directory& operator=(const scoped_test_directory&) = delete;

    const boost::filesystem::path& path() const { return path_; }

private:
    boost::filesystem::path path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string read_file(const boost::filesystem::path& path) {
    boost::system::error_code ignored;
    return sys::read_whole_file(path, ignored);
}

// Creates or replaces the file at `path` with `content`; false on failure.
inline bool write_file(const boost::filesystem::path& path, const std::string& content) {
    sys::file file;
    return !file.open(path, sys::file::open_mode::write_truncate) &&
           !sys::write_all(file.descriptor(), content.data(), content.size());
}

}  // namespace kel::testing

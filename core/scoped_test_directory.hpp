// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the object goes away.
#pragma once

#include <boost/filesystem.hpp>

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

}  // namespace kel::testing

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
#pragma once

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace kel {
namespace sys {
namespace testing {

class scratch_directory {
public:
    scratch_directory() {
        std::string model = (boost::filesystem::temp_directory_path() / "kel_sys_test.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and model
        // holds the real name only after the call.
        if (mkdtemp(&model[0]) == nullptr) throw std::runtime_error("cannot create a scratch directory");
        path_ = model;
    }
    ~scratch_directory() {
        // The overload taking an error code does not throw for a failed removal, which matters in
        // a destructor that may run during unwinding.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    boost::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const boost::filesystem::path& path) {
    std::ifstream file(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace testing
}  // namespace sys
}  // namespace kel

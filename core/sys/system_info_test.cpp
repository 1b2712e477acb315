/*
 * Compares the system information functions with independent readings of the same facts on the
 * running machine: /proc files, sysconf, statvfs, uname and /etc/os-release. Figures that can move
 * between two readings are checked by bounds or order, the stable ones by equality. The pure
 * overload of recommended_thread_count gets a fixed table instead, and one test checks the error
 * path of get_disk_usage.
 */
#include "core/sys/system_info.hpp"

#include "core/testing/scoped_test_directory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

// "Key: number kB" lines of a /proc file, in bytes.
std::map<std::string, std::uint64_t> read_kib_fields(const char* path) {
    // Keys keep their colon, so "VmSize:   1234 kB" is stored as fields["VmSize:"] = 1263616.
    // Lines whose second word is not a number are skipped.
    std::map<std::string, std::uint64_t> fields;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key;
        std::uint64_t value = 0;
        if (words >> key >> value) fields[key] = value * 1024;
    }
    return fields;
}

TEST(recommended_thread_count, leaves_processors_to_the_system) {
    // The pairs sit on both sides of each step: 7 leaves one processor free, 8 and 15 leave two,
    // 16 leaves three. 0 and 1 still give one thread, and 65535 checks the top of the type.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 2}, {7, 6}, {8, 6}, {15, 13}, {16, 13}, {32, 29}, {65535, 65532},
    };
    for (const auto& c : cases) EXPECT_EQ(recommended_thread_count(c.first), c.second) << c.first << " processors";
    EXPECT_EQ(recommended_thread_count(), recommended_thread_count(hardware_thread_count()));
}

TEST(hardware_thread_count, counts_the_processors_we_may_use) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_GE(hardware_thread_count(), 1);
    // An affinity mask can make the usable count smaller than the online count, so equality would
    // be too strict.
    EXPECT_LE(hardware_thread_count(), online);
}

TEST(memory_usage, agrees_with_proc) {
    memory_usage memory;
    ASSERT_FALSE(get_memory_usage(memory));
    const auto meminfo = read_kib_fields("/proc/meminfo");
    EXPECT_GT(memory.physmem.total, 0u);
    EXPECT_LE(memory.physmem.total, meminfo.at("MemTotal:"));
    EXPECT_LE(memory.physmem.used, memory.physmem.total);
    EXPECT_GT(memory.physmem.used, 0u);

    const std::uint64_t vm_size = read_kib_fields("/proc/self/status").at("VmSize:");
    // The process may grow or shrink between the two readings, hence a factor of two either way.
    EXPECT_GT(memory.vm.used, vm_size / 2);
    EXPECT_LT(memory.vm.used, vm_size * 2);
    EXPECT_LE(memory.vm.used, memory.vm.total);
}

TEST(cpu_times, grow_and_match_proc_stat) {
    cpu_times first;
    ASSERT_FALSE(get_cpu_times(first));
    EXPECT_GT(first.idle + first.system + first.user, 0u);
    // Spend some processor time so that the counters move.
    volatile std::uint64_t sink = 0;
    for (std::uint64_t i = 0; i < 50000000; ++i) sink = sink + i;
    cpu_times second;
    ASSERT_FALSE(get_cpu_times(second));
    EXPECT_GE(second.idle, first.idle);
    EXPECT_GE(second.system, first.system);
    EXPECT_GE(second.user, first.user);
    // Only the busy sum must strictly grow, since the loop guarantees work but not idle time.
    EXPECT_GT(second.user + second.system, first.user + first.system);
}

TEST(disk_usage, agrees_with_statvfs) {
    const kel::testing::scoped_test_directory directory;
    struct statvfs volume {};
    ASSERT_EQ(statvfs(directory.path().c_str(), &volume), 0);
    disk_usage disk;
    ASSERT_FALSE(get_disk_usage(directory.path(), disk));
    // f_blocks counts units of f_frsize, not of f_bsize.
    EXPECT_EQ(disk.total, static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize);
    EXPECT_LE(disk.free, disk.total);
    EXPECT_GT(disk.total, 0u);
}

TEST(disk_usage, missing_directory_is_an_error_and_leaves_the_record) {
    const kel::testing::scoped_test_directory directory;
    disk_usage disk;
    // Distinct nonzero values reveal a write to either field, even one that resets it to 0.
    disk.free = 7;
    disk.total = 9;
    const auto error = get_disk_usage(directory.path() / "missing", disk);
    EXPECT_EQ(error, boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_EQ(disk.free, 7u);
    EXPECT_EQ(disk.total, 9u);
}

TEST(os_description, names_distribution_kernel_and_machine) {
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    const std::string description = os_description();
    EXPECT_NE(description.find(system.release), std::string::npos) << description;
    EXPECT_NE(description.find(system.machine), std::string::npos) << description;
    EXPECT_EQ(description.find('\n'), std::string::npos);
    std::ifstream os_release("/etc/os-release");
    for (std::string line; std::getline(os_release, line);) {
        if (line.rfind("PRETTY_NAME=\"", 0) == 0) {
            // The prefix has 13 characters and the closing quote one more: PRETTY_NAME="Debian" is
            // 20 long, so substr(13, 6) yields Debian.
            EXPECT_NE(description.find(line.substr(13, line.size() - 14)), std::string::npos) << description;
        }
    }
}

}  // namespace
}  // namespace sys
}  // namespace kel

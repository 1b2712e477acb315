/*
 * Gathers memory, processor, disk and system facts from /proc, cgroup files and system calls, and
 * converts them to bytes, microseconds or text. The figures from /proc go through the readers of
 * proc_files, which fill buffers on the stack. Failed system calls are reported with errno, and
 * files that were read but lack the expected fields with EIO. Memory figures pass through two
 * corrections, first the cgroup limit and then a consistency check, before the caller sees them.
 */
#include "core/sys/system_info.hpp"

#include "core/sys/clock.hpp"
#include "core/sys/proc_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

constexpr std::uint64_t kib = 1024;

// The user part of the address space: what a 4-level page table gives a
// 64-bit process, the whole space for a 32-bit one.
constexpr std::uint64_t address_space_size =
    sizeof(void*) == 8 ? std::uint64_t{1} << 47 : std::uint64_t{1} << 32;

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

// A cgroup memory limit as version 2 and version 1 of the controller show it
// inside the process's own cgroup namespace.
struct cgroup_memory_files {
    const char* limit;
    const char* current;
};
constexpr cgroup_memory_files cgroup_files[] = {
    {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
    {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"},
};

// Narrows physical to the cgroup's limit when one is set below it.
void apply_cgroup_limit(usage& physical) noexcept {
    for (const cgroup_memory_files& files : cgroup_files) {
        std::uint64_t limit = 0, current = 0;
        // A limit file that holds "max" is no number and is skipped, as is a limit no lower than
        // the machine's memory. The first usable pair wins: on a 16 GiB machine with a 4 GiB
        // limit, total becomes 4 GiB.
        if (!read_number_file(files.limit, limit) || limit >= physical.total) continue;
        // Total and used must come from the same source, so a limit without a readable usage
        // changes nothing.
        if (!read_number_file(files.current, current)) continue;
        physical.total = limit;
        physical.used = current;
        return;
    }
}

boost::system::error_code read_physical_memory(usage& physical) noexcept {
    char text[8192];
    if (read_small_file("/proc/meminfo", text, sizeof text) < 0) return last_error();
    std::uint64_t total = 0, available = 0;
    // MemFree is looked up only when MemAvailable is absent, and counts less memory as available
    // because it leaves out reclaimable caches.
    if (!find_number_field(text, "MemTotal:", total) ||
        (!find_number_field(text, "MemAvailable:", available) && !find_number_field(text, "MemFree:", available))) {
        return boost::system::error_code(EIO, boost::system::system_category());
    }
    physical.total = total * kib;
    // If available exceeded total, this would wrap to a huge number: 100 KiB less 101 KiB gives
    // 2^64 - 1024. drop_if_inconsistent then clears the pair.
    physical.used = physical.total - available * kib;
    apply_cgroup_limit(physical);
    return {};
}

boost::system::error_code read_virtual_memory(usage& virtual_memory) noexcept {
    char text[4096];
    if (read_small_file("/proc/self/status", text, sizeof text) < 0) return last_error();
    std::uint64_t size = 0;
    if (!find_number_field(text, "VmSize:", size)) return boost::system::error_code(EIO, boost::system::system_category());
    rlimit limit{};
    // A failed getrlimit counts as no limit, and the size of the address space is used instead.
    const bool limited = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    virtual_memory.total = limited ? limit.rlim_cur : address_space_size;
    virtual_memory.used = size * kib;
    return {};
}

// A used figure above its total would print as a wrapped-around number.
void drop_if_inconsistent(usage& pair) noexcept {
    if (pair.used > pair.total) pair = usage{};
}

// PRETTY_NAME of the distribution's os-release file, without its quotes.
std::string distribution_name() {
    // The second path is tried only when the first yields no such line; a file that cannot be
    // opened simply gives no lines.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            const std::string key = "PRETTY_NAME=";
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string value = line.substr(key.size());
            // The length check keeps a lone quote from being taken as both the opening and the
            // closing one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

}  // namespace

boost::system::error_code get_memory_usage(memory_usage& usage) noexcept {
    // Cleared first and filled only after both reads succeed, so an error leaves zeros and not
    // half a result.
    usage = memory_usage{};
    memory_usage read;
    if (const auto error = read_physical_memory(read.physmem)) return error;
    if (const auto error = read_virtual_memory(read.vm)) return error;
    drop_if_inconsistent(read.physmem);
    drop_if_inconsistent(read.vm);
    usage = read;
    return {};
}

boost::system::error_code get_cpu_times(cpu_times& times) noexcept {
    char text[1024];  // the first line, the sum over all processors, is all we read
    if (read_small_file("/proc/stat", text, sizeof text) < 0) return last_error();
    // The blank after "cpu" tells the sum from the lines of single processors, such as "cpu0".
    if (std::strncmp(text, "cpu ", 4) != 0) return boost::system::error_code(EIO, boost::system::system_category());
    // user nice system idle iowait irq softirq, in clock ticks
    std::uint64_t ticks[7] = {};
    const char* cursor = text + 4;
    // parse_number skips leading blanks and returns where it stopped, so each pass picks up the
    // next column. Fewer than seven columns is an error.
    for (std::uint64_t& field : ticks) {
        cursor = parse_number(cursor, field);
        if (cursor == nullptr) return boost::system::error_code(EIO, boost::system::system_category());
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return last_error();
    // At 100 ticks per second, 250 ticks become 2500000 microseconds.
    const auto microseconds = [ticks_per_second](std::uint64_t count) {
        return muldiv(count, 1000000, static_cast<std::uint64_t>(ticks_per_second));
    };
    // Nice time counts as user, both interrupt times as system and waiting for I/O as idle, so
    // each of the seven columns is used once.
    times.user = microseconds(ticks[0] + ticks[1]);
    times.system = microseconds(ticks[2] + ticks[5] + ticks[6]);
    times.idle = microseconds(ticks[3] + ticks[4]);
    return {};
}

boost::system::error_code get_disk_usage(const boost::filesystem::path& directory, disk_usage& usage) noexcept {
    struct statvfs volume {};
    if (statvfs(directory.c_str(), &volume) != 0) return last_error();
    // f_bavail leaves out the blocks reserved for the superuser, so total minus free can exceed
    // what files occupy. Both counts are in units of f_frsize.
    usage.free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    usage.total = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
    return {};
}

std::string os_description() {
    utsname system{};
    if (uname(&system) != 0) return "Linux unknown version";
    const std::string kernel = std::string(system.sysname) + " " + system.release;
    const std::string distribution = distribution_name();
    // Gives for example "Name 1 (kernel Linux 6.1), x86_64", or just the kernel and machine when
    // no distribution name is found.
    const std::string name = distribution.empty() ? kernel : distribution + " (kernel " + kernel + ")";
    return name + ", " + system.machine;
}

std::uint16_t hardware_thread_count() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts the processors this process may run on: pinned to 4 of 16, it gets 4. If the mask
    // cannot be read, the number online is used.
    long count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) count = 1;
    // Without the cap, 65536 would wrap to 0 in 16 bits.
    return static_cast<std::uint16_t>(std::min<long>(count, std::numeric_limits<std::uint16_t>::max()));
}

std::uint16_t recommended_thread_count() noexcept { return recommended_thread_count(hardware_thread_count()); }

std::uint16_t recommended_thread_count(std::uint16_t hardware_threads) noexcept {
    // Leaves one, two or three hardware threads to other work as the machine grows, but never
    // returns 0. At the steps the result stands still: 7 and 8 both give 6, 15 and 16 both give
    // 13.
    if (hardware_threads <= 2) return 1;
    if (hardware_threads <= 7) return hardware_threads - 1;
    if (hardware_threads <= 15) return hardware_threads - 2;
    return hardware_threads - 3;
}

}  // namespace sys
}  // namespace kel

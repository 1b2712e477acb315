// What the system needs to know about the machine and the operating system:
// memory, processor times, disk space, processor count and a readable
// description of the system. Functions keep no state; failures come back as
// the platform's error code in the system category.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace kel {
namespace sys {

struct usage {
    std::uint64_t used = 0;   // bytes
    std::uint64_t total = 0;  // bytes
};

struct memory_usage {
    usage vm;       // the process's virtual address space
    usage physmem;  // the machine's physical memory (its cgroup limit when lower)
};

// Processor times of the whole system since it started, summed over all
// processors, in microseconds.
struct cpu_times {
    std::uint64_t idle = 0;
    std::uint64_t system = 0;
    std::uint64_t user = 0;
};

struct disk_usage {
    std::uint64_t free = 0;   // bytes available to the calling user
    std::uint64_t total = 0;  // bytes of the volume
};

// Fills usage; on failure all counts are 0. A pair whose used figure would
// exceed its total is reported as 0/0. Async-signal-safe: it allocates
// nothing, so the error dump calls it from the fault handler.
boost::system::error_code get_memory_usage(memory_usage& usage) noexcept;

// Fills times; on failure leaves them unchanged.
boost::system::error_code get_cpu_times(cpu_times& times) noexcept;

// Fills usage for the volume that holds directory; on failure leaves it
// unchanged.
boost::system::error_code get_disk_usage(const boost::filesystem::path& directory, disk_usage& usage) noexcept;

// One line naming the distribution, the kernel and the machine, for example
// "Debian GNU/Linux 12 (bookworm) (kernel Linux 6.1.0-18-amd64), x86_64".
std::string os_description();

// Processors this process may run on.
std::uint16_t hardware_thread_count() noexcept;

// Default number of worker threads (and network partitions) for this machine.
std::uint16_t recommended_thread_count() noexcept;

// The same for a machine with hardware_threads processors: leaves one to
// three of them to the rest of the system.
std::uint16_t recommended_thread_count(std::uint16_t hardware_threads) noexcept;

}  // namespace sys
}  // namespace kel

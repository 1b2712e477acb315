// The statistics snapshot of a node, as the status statement answers it and
// the statistics history stores it. Plain records with their members in the
// order in which they are serialized (network/protocol/records.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace kel::kernel {

// The counters of one kind of statement.
struct statement {
    std::uint64_t count = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    std::uint64_t pageins = 0;
    std::uint64_t evictions = 0;
    std::uint64_t in_bytes = 0;
    std::uint64_t out_bytes = 0;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.count, self.successes, self.failures, self.pageins, self.evictions,
                        self.in_bytes, self.out_bytes);
    }
};

struct count_and_size {
    std::uint64_t count = 0;
    std::uint64_t size = 0;  // bytes

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.count, self.size);
    }
};

struct entries_figures {
    count_and_size resident;
    count_and_size persisted;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.resident, self.persisted);
    }
};

// One counter record per counted statement kind, in this order.
struct statistics_map {
    statement find;
    statement find_remove;
    statement put;
    statement update;
    statement find_update;
    statement compare_and_swap;
    statement remove;
    statement remove_if;
    statement remove_all;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.find, self.find_remove, self.put, self.update, self.find_update,
                        self.compare_and_swap, self.remove, self.remove_if, self.remove_all);
    }
};

}  // namespace kel::kernel

namespace kel::network {

struct partitions_status {
    std::uint16_t count = 0;
    std::uint64_t max_sessions = 0;
    std::vector<std::uint64_t> available_sessions;  // one per partition

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.count, self.max_sessions, self.available_sessions);
    }
};

// The network front end as the nexus reports it.
struct status {
    std::string listening_address;
    std::uint16_t listening_port = 0;
    partitions_status partitions;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.listening_address, self.listening_port, self.partitions);
    }
};

}  // namespace kel::network

namespace kel {

struct node_status {
    struct used_and_total {
        std::uint64_t used = 0;
        std::uint64_t total = 0;

        template <typename Self>
        static auto fields(Self& self) {
            return std::tie(self.used, self.total);
        }
    };
    struct memory_usage {
        used_and_total vm;
        used_and_total physmem;

        template <typename Self>
        static auto fields(Self& self) {
            return std::tie(self.vm, self.physmem);
        }
    };
    // Microseconds since the machine started.
    struct cpu_times {
        std::uint64_t idle = 0;
        std::uint64_t system = 0;
        std::uint64_t user = 0;

        template <typename Self>
        static auto fields(Self& self) {
            return std::tie(self.idle, self.system, self.user);
        }
    };
    // Of the volume that holds the depot root, in bytes.
    struct disk_usage {
        std::uint64_t free = 0;
        std::uint64_t total = 0;

        template <typename Self>
        static auto fields(Self& self) {
            return std::tie(self.free, self.total);
        }
    };

    memory_usage memory;
    cpu_times cpu;
    disk_usage disk;
    network::status network;
    std::string node_id;  // text form
    std::string operating_system;
    std::uint16_t hardware_concurrency = 0;
    std::string timestamp;  // YYYY-MM-DDTHH:MM:SSZ
    std::string startup;    // same form
    std::string engine_version;
    std::string engine_build_date;
    kernel::entries_figures entries;
    kernel::statistics_map operations;
    kernel::statement overall;

    template <typename Self>
    static auto fields(Self& self) {
        return std::tie(self.memory, self.cpu, self.disk, self.network, self.node_id, self.operating_system,
                        self.hardware_concurrency, self.timestamp, self.startup, self.engine_version,
                        self.engine_build_date, self.entries, self.operations, self.overall);
    }
};

}  // namespace kel

/*
 * Gathers a node's status from three sources: the record fixed when the node was built, the
 * machine's figures read at the moment of the call, and the parts handed in by the kernel and the
 * network. From kernel_part only entries, operations and overall are taken; anything else set
 * there is dropped.
 */
#include "daemon/node_snapshot.hpp"

#include "core/sys/system_info.hpp"
#include "core/text_format.hpp"
#include "core/version.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <thread>

namespace kel {

namespace kernel {

node_status_record::node_status_record(const config::configuration& configuration)
    : node_id(configuration.local.chord.node_id.to_string()),
      startup(boost::posix_time::second_clock::universal_time()),
      engine_version(version_text),
      engine_build_date(build_identifier) {
    if (!configuration.global.depot.transient) depot_root = configuration.global.depot.root;
}

}  // namespace kernel

node_status make_node_status(const kernel::node_status_record& record, node_status kernel_part,
                             network::status network) {
    node_status result;
    sys::memory_usage memory;
    sys::get_memory_usage(memory);
    result.memory.vm = {memory.vm.used, memory.vm.total};
    result.memory.physmem = {memory.physmem.used, memory.physmem.total};

    sys::cpu_times cpu;
    if (!sys::get_cpu_times(cpu)) result.cpu = {cpu.idle, cpu.system, cpu.user};

    sys::disk_usage disk;
    // A transient node's empty path ends the test before the disk is asked. The call returns an
    // error, so the negation means the figures were read.
    if (!record.depot_root.empty() && !sys::get_disk_usage(record.depot_root, disk)) {
        result.disk = {disk.free, disk.total};
    }

    result.network = std::move(network);
    result.node_id = record.node_id;
    result.operating_system = sys::os_description();
    // The standard library may return 0 here when the number is unknown.
    result.hardware_concurrency = static_cast<std::uint16_t>(std::thread::hardware_concurrency());
    result.timestamp = text::format_utc_ptime(boost::posix_time::second_clock::universal_time());
    result.startup = text::format_utc_ptime(record.startup);
    result.engine_version = record.engine_version;
    result.engine_build_date = record.engine_build_date;
    result.entries = kernel_part.entries;
    result.operations = kernel_part.operations;
    result.overall = kernel_part.overall;
    return result;
}

}  // namespace kel

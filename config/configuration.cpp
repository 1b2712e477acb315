/*
 * Computes the defaults that need code, taking the partition count from the machine at each
 * construction, and compares the settings a ring must share.
 */
#include "config/configuration.hpp"

#include "core/sys/system_info.hpp"

namespace kel::config {

network::network()
    : partitions_count(sys::recommended_thread_count()),
      listen_on(boost::asio::ip::make_address_v4("127.0.0.1"), 2836) {}

bool ring_compatible(const configuration& a, const configuration& b) {
    return a.global.depot.replication_factor == b.global.depot.replication_factor &&
           a.global.depot.transient == b.global.depot.transient;
}

}  // namespace kel::config

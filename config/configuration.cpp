#include "config/configuration.hpp"

#include "core/sys/demangle.hpp"
#include "core/sys/system_info.hpp"

namespace kel::config {

network::network()
    : partitions_count(sys::recommended_thread_count()),
      listen_on(boost::asio::ip::make_address_v4("127.0.0.1"), 2836) {}

std::string section_name_of(const char* type_name) {
    const std::string name = sys::readable_type_name(type_name);
    const std::size_t blank = name.find(' ');
    const std::size_t colon = name.rfind(':');
    std::size_t cut = 0;
    if (blank != std::string::npos) cut = blank + 1;
    if (colon != std::string::npos && colon + 1 > cut) cut = colon + 1;
    return name.substr(cut);
}

bool ring_compatible(const configuration& a, const configuration& b) {
    return a.global.depot.replication_factor == b.global.depot.replication_factor &&
           a.global.depot.transient == b.global.depot.transient;
}

}  // namespace kel::config

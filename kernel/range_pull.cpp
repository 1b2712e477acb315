/*
 * Queues a peer's request for the replicator, and cuts the keys a pull selected into fetches
 * bounded by count and by bytes.
 */
#include "kernel/range_pull.hpp"

namespace kel::kernel {

error_code submit_replication(replicator& worker, std::uint32_t replication_factor, const node_info& requester,
                              const chord::interval& range, std::uint64_t last_update) {
    if (replication_factor <= 1) {
        log::log(log::log_level::error, boost::format("got a replication request from %s, but our replication factor is %u") %
                                            requester % replication_factor);
        return make_error_code(boost::system::errc::function_not_supported);
    }
    if (range.begin == range.end) return {};
    log::log(log::log_level::debug,
             boost::format("got a request to replicate keys in the interval ]%x] from %s") % range % requester);
    detail::replication_request request;
    request.requester = requester;
    request.range = range;
    request.last_update = last_update;
    // Taken before queuing, so a complete pull of the same range that begins while this request
    // waits also answers it.
    request.received = std::chrono::steady_clock::now();
    return worker.submit(request);
}

std::vector<std::vector<id>> fetch_batches(const std::deque<id>& keys, const metadata_map& described) {
    std::vector<std::vector<id>> batches;
    std::uint64_t bytes = 0;
    for (const id& key : keys) {
        const auto found = described.find(key);
        // A key without metadata counts as 0 bytes, so only the key limit bounds it.
        const std::uint64_t size = found != described.end() ? found->second.size : 0;
        // The empty test comes first because back() needs a batch. With a 4 MB limit, two 1.5 MB
        // entries share a batch and a third, making 4.5 MB, opens the next.
        if (batches.empty() || batches.back().size() == keys_per_entry_batch || bytes + size > bytes_per_entry_batch) {
            batches.emplace_back();
            bytes = 0;
        }
        batches.back().push_back(key);
        bytes += size;
    }
    return batches;
}

}  // namespace kel::kernel

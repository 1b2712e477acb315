// The aliases of the statistics history's entries (history_task.hpp),
// "kel.statistics.<node id>.<time>". Such an entry is a node's own record:
// a write of one does not count as a change of what the node holds (its
// cache's last-update time), so that the history's write every few minutes
// does not make the successor pull the whole range again. Its copy reaches
// the successor with the write itself, as every replicated write's does.
#pragma once

#include "core/buffer.hpp"

#include <cstring>
#include <string_view>

namespace kel::kernel {

inline constexpr std::string_view history_alias_prefix = "kel.statistics.";

inline bool is_history_alias(const shared_buffer& alias) {
    return alias != nullptr && alias->size() > history_alias_prefix.size() &&
           std::memcmp(alias->data(), history_alias_prefix.data(), history_alias_prefix.size()) == 0;
}

}  // namespace kel::kernel

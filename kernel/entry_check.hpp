// Consistency checks on an entry before the cache stores it. Each logs one
// line naming the identifier and returns generic error 22 on the first
// failing check; success is 0. They only read, and any thread may call them.
#pragma once

#include "core/id.hpp"
#include "network/protocol/entry.hpp"

#include <boost/system/error_code.hpp>

namespace kel::kernel {

// For a put: the alias is present, zero-terminated and hashes (terminating
// zero included) to `key`; then check_entry_content.
boost::system::error_code check_entry(const id& key, const network::entry_record& record);

// For an update (and replicated entries): the content is present, its length
// is metadata.size, and metadata.xmin.time is not 0.
boost::system::error_code check_entry_content(const id& key, const network::entry_record& record);

}  // namespace kel::kernel

// LevelDB statuses in the node's terms: the persistence error category.
#pragma once

#include <boost/system/error_code.hpp>
#include <leveldb/status.h>

namespace kel::persistence {

// ok -> success; not found 1; corruption 2; not supported 3; invalid
// argument 4; I/O error 5; anything else 6 ("unknown persistence error").
boost::system::error_code status_to_error(const leveldb::Status& status);

// "the store is locked by another process": a store that another process
// has open.
boost::system::error_code store_locked_error();

}  // namespace kel::persistence

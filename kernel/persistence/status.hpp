// LevelDB statuses in the node's terms (the persistence error category),
// and the other reasons a store does not open.
#pragma once

#include <boost/system/error_code.hpp>
#include <leveldb/status.h>

namespace kel::persistence {

// ok -> success; not found 1; corruption 2; not supported 3; invalid
// argument 4; I/O error 5; anything else 6 ("unknown persistence error").
boost::system::error_code status_to_error(const leveldb::Status& status);

// Why a store did not open: besides the above, a lock that another process
// holds reads "the store is locked by another process", and an I/O error
// the system's reason (No space left on device and the like).
boost::system::error_code open_failure_to_error(const leveldb::Status& status);

// A store that holds the mark of an unfinished backup
// (network/protocol/backup_mark.hpp): "the store holds an unfinished backup".
boost::system::error_code unfinished_backup_error();

}  // namespace kel::persistence

// Writing and removing the mark of an unfinished backup
// (network/protocol/backup_mark.hpp) in a backup's copy.
#pragma once

#include "network/protocol/backup_mark.hpp"

#include <string>

namespace kel::tool {

// Writes the mark into `directory` and makes it durable. Logs why and
// returns false on failure.
bool mark_unfinished_backup(const std::string& directory);

// Removes the mark from `directory` and makes that durable. Logs why and
// returns false on failure.
bool clear_unfinished_backup(const std::string& directory);

}  // namespace kel::tool

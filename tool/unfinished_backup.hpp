// The mark a backup leaves in its copy while the copy is not whole: a file
// of the name below, written before the copy's first record and removed
// only once every record is there and on disk. A backup that never got to
// remove it (killed, or the machine stopped) leaves a copy that the tool
// refuses to read or repair; a later backup into it that ends well makes
// it whole and removes the mark.
#pragma once

#include <string>

namespace kel::tool {

inline constexpr const char* unfinished_backup_mark = "BACKUP-UNFINISHED";

// Whether `directory` holds the mark.
bool is_unfinished_backup(const std::string& directory);

// Writes the mark into `directory` and makes it durable. Logs why and
// returns false on failure.
bool mark_unfinished_backup(const std::string& directory);

// Removes the mark from `directory` and makes that durable. Logs why and
// returns false on failure.
bool clear_unfinished_backup(const std::string& directory);

}  // namespace kel::tool

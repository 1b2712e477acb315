// The mark a backup leaves in its copy while the copy is not whole: a file
// of the name below, written before the copy's first record and removed
// only once every record is there and on disk. A backup that never got to
// remove it (killed, or the machine stopped) leaves a copy that the tool
// refuses to read or repair and a node refuses to start on; a later backup
// into it that ends well makes it whole and removes the mark.
#pragma once

#include <string>

namespace kel::persistence {

inline constexpr const char* unfinished_backup_mark = "BACKUP-UNFINISHED";

// Whether `directory` holds the mark.
bool is_unfinished_backup(const std::string& directory);

}  // namespace kel::persistence

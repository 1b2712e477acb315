/*
 * Detects the mark by its name alone, without opening it.
 */
#include "network/protocol/backup_mark.hpp"

#include <sys/stat.h>

namespace kel::persistence {

bool is_unfinished_backup(const std::string& directory) {
    struct stat status {};
    // Even a dangling symlink counts, as lstat does not follow it.
    return ::lstat((directory + "/" + unfinished_backup_mark).c_str(), &status) == 0;
}

}  // namespace kel::persistence

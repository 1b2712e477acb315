// Whether a directory holds a LevelDB store, told by the files LevelDB
// writes: their names alone also fit the files of other programs (a
// `2024.log`, say), so a file counts only when its content is LevelDB's too.
#pragma once

#include <string>

namespace kel::tool {

// True when `directory` holds at least one of: a CURRENT that names a
// MANIFEST; a MANIFEST or write-ahead log whose first record passes its
// checksum; a table that ends in LevelDB's table footer. False for a
// directory that cannot be read.
bool holds_store_files(const std::string& directory);

}  // namespace kel::tool

// What one run of kel_db_tool does, as its command line says.
#pragma once

#include <cstdint>
#include <string>

namespace kel::tool {

enum class operation : std::int32_t {
    none = 0,
    analyze = 1,
    repair = 2,
    backup = 3,
    dump = 4,
};

struct configuration {
    tool::operation operation = tool::operation::none;
    std::string database;          // the store's directory
    std::string backup_directory;  // destination of a backup; empty otherwise
};

}  // namespace kel::tool

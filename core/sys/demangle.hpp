// Readable names of types, for log lines and configuration keys.
#pragma once

#include <string>

namespace kel::sys {

// The readable, qualified name of a type from its run-time type name
// (typeid(T).name()), for example "kel::config::local"; an empty name gives
// an empty string, a name that cannot be demangled is returned unchanged.
std::string readable_type_name(const char* name);

}  // namespace kel::sys

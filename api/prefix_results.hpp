// The arrays of alias texts that kel_prefix_get hands out. Each array lives
// in a block with the texts it points at, until kel_free_results gives it
// back. The library keeps the arrays it handed out, so an array it does not
// know (or one already freed) is ignored rather than read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kel::api {

// Stores `aliases` in a new block and points `results` at its array of
// `count` zero-terminated texts. Throws std::bad_alloc without memory.
void hand_out_prefix_results(std::vector<std::string> aliases, const char**& results, std::size_t& count);

// Frees the block of an array hand_out_prefix_results gave; any other
// pointer is ignored.
void free_prefix_results(const char** results);

}  // namespace kel::api

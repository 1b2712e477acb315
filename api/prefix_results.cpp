/*
 * Hands out arrays of alias texts and files the block behind each under the array's own address,
 * so that freeing is a table lookup under a mutex and not a read through the caller's pointer.
 */
#include "api/prefix_results.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kel::api {

namespace {

struct prefix_result_block {
    std::vector<std::string> aliases;
    std::vector<const char*> texts;  // into aliases
};

std::mutex blocks_mutex;
// Keyed by the array handed out.
std::unordered_map<const char**, std::unique_ptr<prefix_result_block>> blocks;  // guarded by blocks_mutex

}  // namespace

void hand_out_prefix_results(std::vector<std::string> aliases, const char**& results, std::size_t& count) {
    auto block = std::make_unique<prefix_result_block>();
    block->aliases = std::move(aliases);
    block->texts.reserve(block->aliases.size());
    for (const std::string& alias : block->aliases) block->texts.push_back(alias.c_str());
    // Read before the block is moved into the table: only the owning pointer moves, so the array
    // and the texts keep their addresses.
    const char** array = block->texts.data();
    const std::size_t size = block->texts.size();
    {
        std::lock_guard lock(blocks_mutex);
        blocks.emplace(array, std::move(block));
    }
    results = array;
    count = size;
}

void free_prefix_results(const char** results) {
    // Declared before the lock and so destroyed after it: the texts are freed once the mutex is
    // released.
    std::unique_ptr<prefix_result_block> block;
    std::lock_guard lock(blocks_mutex);
    const auto found = blocks.find(results);
    if (found == blocks.end()) return;
    block = std::move(found->second);
    blocks.erase(found);
}

}  // namespace kel::api

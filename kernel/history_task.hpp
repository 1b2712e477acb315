// kel::kernel::history_task, the task of the scheduled service "history"
// (every 300 seconds, persistent nodes only): it will store one statistics
// snapshot of the node under an alias that begins with its prefix. Until the
// statistics history is built, a run stores nothing.
#pragma once

#include "core/id.hpp"

#include <chrono>
#include <string>

namespace kel::kernel {

struct history_task {
    static constexpr std::chrono::seconds interval{300};

    // "kel.statistics." + the node identifier's text form + ".".
    explicit history_task(const id& node) : alias_prefix("kel.statistics." + node.to_string() + ".") {}

    void execute() {}

    std::string alias_prefix;
};

}  // namespace kel::kernel

// For tests that write to a ring that has just changed: a statement tried
// again while the node answers "try again later", as a client does.
#pragma once

#include "api/kel_api.h"

#include <chrono>
#include <thread>

namespace kel::testing {

// Runs `statement` (a call that returns a status of the client library)
// again while it answers "try again later" (18): a node answers so for the
// entries of a range that is still on its way to it, for seconds after a
// ring forms or a node joins. The last status; 18 when `limit` passed first.
template <typename Statement>
kel_error_t once_arrived(Statement statement, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    kel_error_t status = statement();
    while (status == kel_e_unstable_cluster && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = statement();
    }
    return status;
}

}  // namespace kel::testing

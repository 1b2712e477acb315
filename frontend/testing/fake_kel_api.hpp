// A scripted stand-in for the client library, linked into the shell's tests
// in place of kel_api: each exported function the shell calls records its
// arguments and answers from the script. Buffers and result arrays it hands
// out are heap copies, so the sanitizer sees a leak or a double release, and
// the counters show what the caller has not given back.
#pragma once

#include "api/kel_api.h"

#include <ctime>
#include <string>
#include <vector>

namespace kel::testing {

struct fake_api {
    // Script.
    kel_error_t open_status = 0;
    kel_error_t set_option_status = 0;
    kel_error_t connect_status = 0;
    kel_error_t status = 0;  // answer of every entry and node call
    std::string content;     // handed out by the calls that return contents
    bool hand_out_on_failure = false;  // hand `content` out with a failure status too
    std::vector<std::string> aliases;  // of kel_prefix_get
    time_t expiry = 0;                 // of kel_get_expiry_time
    std::string error_message;  // kel_error's text when not empty
    int system_error = 0;       // errno that kel_error leaves

    // Record.
    std::vector<std::string> calls;  // "kel_put|<alias>|<content>|<expiry>", ...
    std::vector<int> timeouts;       // values given to kel_set_option
    int open_handles = 0;
    int live_buffers = 0;
    int live_results = 0;
    int uninitialized = 0;
};

// The process's script and record.
fake_api& fake();
// Back to a new script; REQUIRES: nothing handed out is still alive.
void reset_fake();

}  // namespace kel::testing

// kel::sh::shell: the running shell's state, and the dispatcher that runs
// one command against it.
#pragma once

#include "frontend/daemon_handle.hpp"
#include "shell/configuration.hpp"
#include "shell/grammar/command.hpp"

#include <cstdint>
#include <string>

namespace kel::sh {

// Says on standard error that standard output could not be written, with
// the system's reason, and clears the stream's failure so that the next
// write is tried afresh.
void report_unwritable_output();

class shell {
public:
    // Connects to `config.daemon` under a 60-second time-out, then sets 10
    // seconds for every later call. Throws kel_exception when the connection
    // cannot be made (no handle is then held).
    explicit shell(const configuration& config);

    // Runs the command's executor: its text goes to standard output byte for
    // byte, a failure becomes one line on standard error; so does a failure
    // to write the text out. Never throws.
    void run(const command_variant& command);

    // Status of the last command that reached its executor, 0 for success.
    kel_error_t last_status() const noexcept { return last_status_; }
    // Set only by the `exit` command.
    bool exit_requested() const noexcept { return exit_requested_; }

    // The handler of one record type, applied by run().
    template <typename Record>
    void operator()(const Record& record);

private:
    // Makes a command whose output could not be written a failure, with its
    // reason on standard error.
    void report_lost_output();

    daemon_handle connection_;
    kel_error_t last_status_ = 0;
    bool exit_requested_ = false;
};

}  // namespace kel::sh

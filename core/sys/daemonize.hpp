// Detaching the process from its terminal, and telling the command that
// started it how the start went.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace kel {
namespace sys {

// The daemon's side of the pipe to the parent that waits for its start. An
// unconnected report (a process that did not daemonize) ignores every call;
// only the first report of a connected one reaches the parent.
class start_report {
public:
    start_report() = default;
    ~start_report();
    start_report(const start_report&) = delete;
    start_report& operator=(const start_report&) = delete;

    // The daemon serves: the parent ends with exit code 0.
    void started();
    // The daemon cannot start: the parent writes `reason` to its standard
    // error and ends with exit code 1.
    void failed(const std::string& reason);

private:
    friend boost::system::error_code daemonize(start_report& report);
    void send(char outcome, const std::string& reason);

    int pipe_ = -1;  // write end; -1 once reported or when not connected
};

// Turns the process into a daemon: forks, starts a new session in the
// daemon, stays in the current directory and points the standard streams at
// /dev/null. The parent does not return: it waits until the daemon reports
// through `report` and ends as the report says; a daemon that ends without
// reporting makes it write "the daemon ended before it reported its start"
// and end with exit code 1. From the fork on, the parent passes its stop
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) on to the daemon. Returns, in
// the daemon, success or the system error of the step that failed; when the
// fork itself fails the calling process goes on, undetached, with `report`
// unconnected.
// REQUIRES: no other thread runs yet (only the calling thread survives a
// fork). Relative paths keep working, as the directory does not change.
boost::system::error_code daemonize(start_report& report);

}  // namespace sys
}  // namespace kel

// Detaching the process from its terminal.
#pragma once

#include <boost/system/error_code.hpp>

namespace kel {
namespace sys {

// Turns the process into a daemon: forks (the parent ends at once with exit
// code 0), starts a new session, stays in the current directory and points
// the standard streams at /dev/null. Returns, in the daemon, success or the
// system error of the step that failed; when the fork itself fails the
// calling process goes on, undetached.
// REQUIRES: no other thread runs yet (only the calling thread survives a
// fork). Relative paths keep working, as the directory does not change.
boost::system::error_code daemonize();

}  // namespace sys
}  // namespace kel

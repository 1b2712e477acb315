// The steps of keld's start-up between the logger's set-up and the node's
// construction: the banner with its memory report, and the ring's shared
// configuration.
#pragma once

#include "config/configuration.hpp"
#include "core/sys/system_info.hpp"

#include <boost/system/error_code.hpp>

namespace kel {

// "keldaran daemon %s build %s starting up", the library versions (debug)
// and the memory report.
void log_startup_banner(const sys::memory_usage& memory);

// Used and total virtual and physical memory; a warning for a total the
// system did not tell.
void log_memory_report(const sys::memory_usage& memory);

// Adopts the ring's `global` section from the bootstrapping peers. Without
// peers it changes nothing and succeeds. Asking peers is not built yet, so
// with peers it fails with the generic error ENOSYS: a node told to join a
// ring must not start alone on its local settings.
boost::system::error_code fetch_ring_configuration(config::configuration& configuration);

}  // namespace kel

// The steps of keld's start-up between the logger's set-up and the node's
// construction: the banner with its memory report (the ring's shared
// configuration follows, chord/ring_configuration.hpp).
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

}  // namespace kel

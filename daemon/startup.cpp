/*
 * Writes the start-up lines of the log: program version, library versions, then used and total
 * memory. The banner ends with the memory report, which can also be called alone and formats both
 * kinds of memory through one helper.
 */
#include "daemon/startup.hpp"

#include "core/log/log.hpp"
#include "core/text_format.hpp"
#include "core/version.hpp"

#include <boost/version.hpp>
#include <tbb/version.h>

namespace kel {

namespace {

using log::log_level;

void log_usage(const char* kind, const sys::usage& usage) {
    // A total of 0 means the figure is not known; returning here also keeps 0 from being the
    // divisor below.
    if (usage.total == 0) {
        log::log(log_level::warning, boost::format("cannot determine the available %s memory") % kind);
        return;
    }
    const double percent = static_cast<double>(usage.used) / static_cast<double>(usage.total) * 100.0;
    log::log(log_level::info, boost::format("used %s memory %s/%s (%02.2f %%)") % kind %
                                  text::format_size(usage.used, "B", 1024.0) %
                                  text::format_size(usage.total, "B", 1024.0) % percent);
}

}  // namespace

void log_startup_banner(const sys::memory_usage& memory) {
    log::log(log_level::info,
             boost::format("keldaran daemon %s build %s starting up") % version_text % build_identifier);
    // BOOST_VERSION packs three numbers: 108100 gives 108100 / 100000 = 1, 108100 / 100 % 1000 =
    // 81 and 108100 % 100 = 0, logged as 1.81.0.
    log::log(log_level::debug, boost::format("boost libraries %d.%d.%d") % (BOOST_VERSION / 100000) %
                                   (BOOST_VERSION / 100 % 1000) % (BOOST_VERSION % 100));
    // Asked of the loaded library, while the macros hold the headers' values at compile time, so
    // the line can show a mismatch.
    const int runtime = TBB_runtime_interface_version();
    log::log(log_level::debug,
             boost::format("Intel tbb %d.%d - interface %d.%d - %d.0 compatible - runtime interface %d.%d") %
                 TBB_VERSION_MAJOR % TBB_VERSION_MINOR % (TBB_INTERFACE_VERSION / 1000) %
                 (TBB_INTERFACE_VERSION % 1000) % TBB_INTERFACE_VERSION_MAJOR % (runtime / 1000) %
                 (runtime % 1000));
    log_memory_report(memory);
}

void log_memory_report(const sys::memory_usage& memory) {
    log_usage("virtual", memory.vm);
    log_usage("physical", memory.physmem);
}

}  // namespace kel

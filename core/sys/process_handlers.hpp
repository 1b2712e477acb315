// The process-wide handlers that a program installs once its logger runs.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace kel {
namespace sys {

// Installs the fault handlers with dump_path (see init_error_handling), the
// terminate handler, and ignores SIGPIPE. A dump path that cannot be used is
// logged as a warning and everything else is installed all the same, so
// that a bad dump setting costs only the dumps; the caller goes on to
// install its stop handlers whatever the result. Returns the dump path's
// error.
boost::system::error_code install_process_handlers(const boost::filesystem::path& dump_path);

}  // namespace sys
}  // namespace kel

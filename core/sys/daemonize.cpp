#include "core/sys/daemonize.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kel {
namespace sys {
namespace {

boost::system::error_code errno_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}

boost::system::error_code redirect_standard_streams() {
    const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0) return errno_error();
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (dup2(null_device, stream) < 0) {
            const auto error = errno_error();
            close(null_device);
            return error;
        }
    }
    close(null_device);
    return {};
}

}  // namespace

boost::system::error_code daemonize() {
    const pid_t child = fork();
    if (child < 0) return errno_error();
    if (child > 0) _exit(0);
    if (setsid() < 0) return errno_error();
    return redirect_standard_streams();
}

}  // namespace sys
}  // namespace kel

// What happens when the language runtime gives up: an exception that nobody
// catches, or a call of a pure virtual function (which the runtime turns into
// std::terminate).
#pragma once

namespace kel {
namespace sys {

// Installs on_terminate as the process's terminate handler.
void install_terminate_handlers() noexcept;

// Logs "terminate handler called" at panic level, flushes the log so that
// the line is written before the process ends, and aborts (SIGABRT, which
// the program's abort handler may turn into its own exit).
[[noreturn]] void on_terminate() noexcept;

}  // namespace sys
}  // namespace kel

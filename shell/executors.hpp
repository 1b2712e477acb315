// One executor per command: it performs the command through the client
// library on the shell's connection and returns the text to print.
//
// Each executor stores the library's status in `status` before anything can
// throw, then throws kel_exception for a non-zero status (its text is then
// never printed). Every buffer the library hands out is given back before
// the executor returns, failures included.
#pragma once

#include "frontend/daemon_handle.hpp"
#include "shell/grammar/command.hpp"

#include <string>

namespace kel::sh {

// Text empty on success.
std::string execute(const command::put& put, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::update& update, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::remove& remove, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::remove_if& remove_if, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::remove_all& remove_all, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::expires_at& expires_at, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::expires_from_now& expires_from_now, daemon_handle& connection,
                    kel_error_t& status);
std::string execute(const command::stop_node& stop_node, daemon_handle& connection, kel_error_t& status);

// The content (before the update, before the swap), byte for byte.
std::string execute(const command::get& get, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::get_update& get_update, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::compare_and_swap& cas, daemon_handle& connection, kel_error_t& status);

// The aliases joined by ",".
std::string execute(const command::prefix_get& prefix_get, daemon_handle& connection, kel_error_t& status);

// The node's JSON document.
std::string execute(const command::node_status& node_status, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::node_config& node_config, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::node_topology& node_topology, daemon_handle& connection,
                    kel_error_t& status);

// "infinite" or "YYYY.MM.DD-HH.MM.SS.mmm UTC".
std::string execute(const command::get_expiry& get_expiry, daemon_handle& connection, kel_error_t& status);

// Without the connection; status 0.
std::string execute(const command::hop& hop, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::help& help, daemon_handle& connection, kel_error_t& status);
std::string execute(const command::version& version, daemon_handle& connection, kel_error_t& status);
// Also sets `exit_requested`.
std::string execute(const command::exit& exit, daemon_handle& connection, kel_error_t& status,
                    bool& exit_requested);

}  // namespace kel::sh

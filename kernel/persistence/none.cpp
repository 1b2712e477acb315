#include "kernel/persistence/none.hpp"

#include "core/errors.hpp"
#include "core/log/log.hpp"

namespace kel::persistence {

boost::system::error_code none::on_start() {
    log::log(log::log_level::info, boost::format("node running in transient mode: persistence disabled"));
    return {};
}

boost::system::error_code none::nothing_stored() { return make_error_code(persistence_error::not_found); }

}  // namespace kel::persistence

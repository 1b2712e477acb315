#include "kernel/persistence/status.hpp"

#include "core/errors.hpp"

#include <string>

namespace kel::persistence {

namespace {

class store_lock_category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kel store lock"; }
    std::string message(int) const override { return "the store is locked by another process"; }
};

}  // namespace

boost::system::error_code store_locked_error() {
    static const store_lock_category category;
    return {1, category};
}

boost::system::error_code status_to_error(const leveldb::Status& status) {
    // LevelDB offers predicates only; the order follows its own codes.
    if (status.ok()) return {};
    if (status.IsNotFound()) return make_error_code(persistence_error::not_found);
    if (status.IsCorruption()) return make_error_code(persistence_error::corrupted);
    if (status.IsNotSupportedError()) return make_error_code(persistence_error::not_supported);
    if (status.IsInvalidArgument()) return make_error_code(persistence_error::invalid_argument);
    if (status.IsIOError()) return make_error_code(persistence_error::io_error);
    return {6, persistence_category()};
}

}  // namespace kel::persistence

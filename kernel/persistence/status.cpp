#include "kernel/persistence/status.hpp"

#include "core/errors.hpp"
#include "network/protocol/backup_mark.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace kel::persistence {

namespace {

// Why a store was refused, beyond what LevelDB's statuses tell.
enum class store_refusal { locked = 1, unfinished_backup = 2 };

class store_refusal_category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "kel store"; }
    std::string message(int refusal) const override {
        if (refusal == static_cast<int>(store_refusal::unfinished_backup)) {
            return std::string("the store holds an unfinished backup (see ") + unfinished_backup_mark + ")";
        }
        return "the store is locked by another process";
    }
};

boost::system::error_code refusal_error(store_refusal refusal) {
    static const store_refusal_category category;
    return {static_cast<int>(refusal), category};
}

}  // namespace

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

// LevelDB keeps the system's reason for an I/O error only in its text
// ("lock <file>: Resource temporarily unavailable", "<file>: No space left on
// device"); a lock this process holds already reads "already held by process".
boost::system::error_code open_failure_to_error(const leveldb::Status& status) {
    if (!status.IsIOError()) return status_to_error(status);
    const std::string text = status.ToString();
    const auto ends_with = [&](const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (text.find(": lock ") != std::string::npos &&
        (ends_with(std::strerror(EAGAIN)) || ends_with(std::strerror(EACCES)) ||
         ends_with("already held by process"))) {
        return refusal_error(store_refusal::locked);
    }
    for (const int reason : {ENOSPC, EDQUOT, EACCES, EROFS, EMFILE, ENFILE, ENOMEM, EIO}) {
        if (ends_with(std::strerror(reason))) return {reason, boost::system::system_category()};
    }
    return status_to_error(status);
}

boost::system::error_code unfinished_backup_error() { return refusal_error(store_refusal::unfinished_backup); }

}  // namespace kel::persistence

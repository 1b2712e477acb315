#include "core/errors.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <string>

namespace kel {

namespace {

// One category class per layer; each holds only its name, its message table
// (indexed by code - 1) and the message given for any other code.
class table_category final : public boost::system::error_category {
public:
    template <std::size_t N>
    constexpr table_category(const char* name, const char* const (&messages)[N],
                             const char* default_message) noexcept
        : name_(name), messages_(messages), count_(N), default_message_(default_message) {}

    const char* name() const noexcept override { return name_; }

    std::string message(int code) const override {
        if (code < 1 || static_cast<std::size_t>(code) > count_) return default_message_;
        return messages_[code - 1];
    }

private:
    const char* name_;
    const char* const* messages_;
    std::size_t count_;
    const char* default_message_;
};

const char* const serialization_messages[] = {
    "unexpected byte during unmarshaling",
    "unexpected end of input stream during unmarshaling",
    "unmarshaling produced an inconsistent result",
    "serialization for this type is unsupported",
    "the data to (de)serialize is too large",
};

const char* const network_messages[] = {
    "session has been forcefully terminated (time out)",
    "session has been forcefully reseted (reconnection)",
    "session gracefully closed by peer",
    "spurious data detected",
    "invalid protocol version",
    "the requested network operation is not implemented",
    "the packet header is invalid",
    "the network data has been corrupted",
};

const char* const chord_messages[] = {
    "ring is unstable - retry later",
    "a request was sent to the wrong peer",
    "the ring topology does not match the client's topology",
    "unexpected reply from the remote node",
    "internal error",
    "the requested chord operation is not implemented",
    "the chord algorithm stopped as it encountered a logic error",
    "the requested node could not be found",
    "the chord operation is already in progress",
    "the chord broadcast requested generated a duplicate",
};

const char* const kernel_messages[] = {
    "the entry was not found",
    "the entry already exists",
    "the operation has been aborted because it conflicts with another",
    "the operation is not implemented",
    "the entry is already evicted",
    "unexpected value",
    "internal kernel error",
    "request out of bounds",
    "the kernel is currently write protected",
    "the content does not match",
    "the prefix is too short",
};

const char* const persistence_messages[] = {
    "the entry was not found on the disk",
    "persisted data is corrupted",
    "the operation is not supported",
    "invalid argument",
    "I/O error",
};

const table_category serialization_instance("kel serialization", serialization_messages,
                                            "unknown serialization error");
const table_category network_instance("kel network", network_messages, "unknown error");
const table_category chord_instance("kel chord", chord_messages, "unknown error");
const table_category kernel_instance("kel kernel", kernel_messages, "unknown kernel error");
const table_category persistence_instance("kel persistence", persistence_messages,
                                          "unknown persistence error");

int chord_status(int value) {
    switch (value) {
        case 1: return 18;
        case 2: return 21;
        case 3: return 20;
        case 4: return 19;
        case 6: return 17;
        default: return 2;
    }
}

int network_status(int value) {
    switch (value) {
        case 1: return 10;
        case 4:
        case 7:
        case 8: return 19;
        case 5: return 22;
        default: return 2;
    }
}

int persistence_status(int value) {
    switch (value) {
        case 1: return 8;
        case 3: return 17;
        default: return 2;
    }
}

int kernel_status(int value) {
    switch (value) {
        case 1: return 8;
        case 2: return 9;
        case 3: return 26;
        case 4: return 17;
        case 8: return 25;
        case 10: return 30;
        case 11: return 32;
        default: return 2;
    }
}

// Operating-system errors (system and generic categories carry errno values
// on Linux), matched by meaning.
int errno_status(int value) {
    switch (value) {
        case EAGAIN: return 23;
        case ENOMEM:
        case EFAULT: return 3;
        case EINVAL: return 24;
        case ECONNREFUSED: return 14;
        case ECONNRESET:
        case ENETRESET:
        case EPIPE: return 15;
        case ETIMEDOUT: return 10;
        case ENOTCONN: return 27;
        default: return 1;
    }
}

// Any other category: the numeric rules of the status table, which keep the
// classic values of "try again", "out of memory", "invalid argument" and the
// socket errors.
int foreign_status(int value) {
    switch (value) {
        case 11: return 23;
        case 12:
        case 14: return 3;
        case 22:
        case 10022: return 24;
        case 10052:
        case 10054: return 15;
        case 10060: return 10;
        case 10061: return 14;
        case 11001:
        case 11002: return 5;
        default: return 2;
    }
}

// Name resolution that found no address for the host: not found, try again
// later, or no address of the asked kind. Other resolver failures (an unknown
// service, an unsupported socket type, an unrecoverable server error) say
// nothing about the host and take the rules of any other category.
bool is_unresolved_host(int value, const boost::system::error_category& category) {
    if (category != boost::asio::error::get_netdb_category()) return false;
    return value == boost::asio::error::host_not_found || value == boost::asio::error::host_not_found_try_again ||
           value == boost::asio::error::no_data;
}

}  // namespace

const boost::system::error_category& serialization_category() noexcept { return serialization_instance; }
const boost::system::error_category& network_category() noexcept { return network_instance; }
const boost::system::error_category& chord_category() noexcept { return chord_instance; }
const boost::system::error_category& kernel_category() noexcept { return kernel_instance; }
const boost::system::error_category& persistence_category() noexcept { return persistence_instance; }

boost::system::error_code make_error_code(serialization_error e) noexcept {
    return {static_cast<int>(e), serialization_category()};
}
boost::system::error_code make_error_code(network_error e) noexcept {
    return {static_cast<int>(e), network_category()};
}
boost::system::error_code make_error_code(chord_error e) noexcept {
    return {static_cast<int>(e), chord_category()};
}
boost::system::error_code make_error_code(kernel_error e) noexcept {
    return {static_cast<int>(e), kernel_category()};
}
boost::system::error_code make_error_code(persistence_error e) noexcept {
    return {static_cast<int>(e), persistence_category()};
}

int error_to_api_status(int value, const boost::system::error_category* category) noexcept {
    if (value == 0) return 0;
    if (category == nullptr) return 2;
    const auto& c = *category;
    if (c == chord_category()) return chord_status(value);
    if (c == serialization_category()) return 19;
    if (c == network_category()) return network_status(value);
    if (c == persistence_category()) return persistence_status(value);
    if (c == kernel_category()) return kernel_status(value);
    if (c == boost::system::system_category() || c == boost::system::generic_category()) {
        errno = value;  // the thread's last error, as the platform keeps it
        return errno_status(value);
    }
    if (is_unresolved_host(value, c)) return 5;
    return foreign_status(value);
}

int error_to_api_status(const boost::system::error_code& ec) noexcept {
    return error_to_api_status(ec.value(), &ec.category());
}

}  // namespace kel

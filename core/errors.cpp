/*
 * Gives five layers their own Boost.System error category and turns their enum values into error
 * codes. make_error_code pairs the integer value with the layer's category; when text is wanted,
 * the category looks that integer up in its message table. Value and table position are tied only
 * by number, so an enum and its table must be changed together.
 */
#include "core/errors.hpp"

#include <string>

namespace kel {

namespace {

// One category class per layer; each holds only its name, its message table
// (indexed by code - 1) and the message given for any other code.
class table_category final : public boost::system::error_category {
public:
    // N is taken from the array, so the count follows the table when messages are added. Only
    // pointers are stored: the table and strings must outlive the category, as the static arrays
    // and literals below do.
    template <std::size_t N>
    constexpr table_category(const char* name, const char* const (&messages)[N],
                             const char* default_message) noexcept
        : name_(name), messages_(messages), count_(N), default_message_(default_message) {}

    const char* name() const noexcept override { return name_; }

    std::string message(int code) const override {
        // The first test also turns away 0 and negative codes, which would index before the table
        // or become huge in the cast. With the 8 network messages, code 8 reads entry 7, while 0
        // and 9 give the default message.
        if (code < 1 || static_cast<std::size_t>(code) > count_) return default_message_;
        return messages_[code - 1];
    }

private:
    const char* name_;
    const char* const* messages_;
    std::size_t count_;
    const char* default_message_;
};

// Position is meaning here: the first entry belongs to code 1 and the fifth to code 5. An entry
// inserted in the middle shifts the message of each code after it.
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

// Ten entries, for codes 1 to 10; an eleventh code without a new entry would read as the default
// message.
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

// One object per layer for the whole program, because Boost compares categories without their own
// id by address. The constexpr constructor with constant arguments allows initialization before
// any dynamic initializer runs, so error codes made in those find the categories ready.
const table_category serialization_instance("kel serialization", serialization_messages,
                                            "unknown serialization error");
const table_category network_instance("kel network", network_messages, "unknown error");
const table_category chord_instance("kel chord", chord_messages, "unknown error");
const table_category kernel_instance("kel kernel", kernel_messages, "unknown kernel error");
const table_category persistence_instance("kel persistence", persistence_messages,
                                          "unknown persistence error");

}  // namespace

// Returns a reference to the one instance; a copy would be a different category, and its codes
// would not compare equal.
const boost::system::error_category& serialization_category() noexcept { return serialization_instance; }
const boost::system::error_category& network_category() noexcept { return network_instance; }
const boost::system::error_category& chord_category() noexcept { return chord_instance; }
const boost::system::error_category& kernel_category() noexcept { return kernel_instance; }
const boost::system::error_category& persistence_category() noexcept { return persistence_instance; }

// The category is needed beside the number because the layers' values overlap: code 1 is an
// unexpected byte here and a timeout in the network table.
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
// Code 1 means a missing entry both here and in the kernel table, yet the two error codes are
// unequal, so a caller must test for the layer it means.
boost::system::error_code make_error_code(persistence_error e) noexcept {
    return {static_cast<int>(e), persistence_category()};
}

}  // namespace kel

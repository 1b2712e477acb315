// Random values of every message field type, for round-trip tests: fills a
// record field by field and picks variant alternatives at random. Byte views
// point into a pool of random bytes that the filler owns.
#pragma once

#include "network/protocol/messages.hpp"
#include "network/protocol/wire/coding.hpp"

#include "core/errors.hpp"

#include <boost/asio/error.hpp>

#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kel::testing {

// Overload resolution on `fill` does the work: a record or variant recurses into its parts until a
// basic type draws from the generator. Values depend on the seed and on the order of calls, so an
// added or moved fill changes what follows it. The filler has to outlive the slices it hands out.
class random_filler {
public:
    explicit random_filler(std::uint32_t seed) : random_(seed), pool_(4096) {
        for (auto& b : pool_) b = static_cast<std::uint8_t>(random_());
    }

    // Uniform over 0 to bound - 1, so number(4) gives 0, 1, 2 or 3. `bound` must not be 0, as
    // bound - 1 would wrap to the largest value.
    std::uint64_t number(std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
    }

    // Values of every magnitude, so that varints of every length occur.
    void fill(std::uint64_t& v) { v = random_() >> number(64); }
    // Shifts up to 32 still leave 32 random bits after the cast; larger ones give shorter values,
    // down to a single bit at 63.
    void fill(std::uint32_t& v) { v = static_cast<std::uint32_t>(random_() >> number(64)); }
    void fill(std::uint16_t& v) { v = static_cast<std::uint16_t>(random_()); }
    void fill(bool& v) { v = number(2) == 1; }
    void fill(id& v) {
        for (auto* w : {&v.w0, &v.w1, &v.w2, &v.w3}) fill(*w);
    }
    void fill(slice& v) {
        // The size is at most 299, so the bound for the start stays above 0 and the slice ends
        // inside the pool: with 299 bytes the start is at most 3796 and the end at most 4095.
        const std::size_t size = number(300);
        v = slice(pool_.data() + number(pool_.size() - size), size);
    }
    void fill(std::string& v) {
        slice bytes;
        fill(bytes);
        v = bytes.to_string();
    }
    void fill(boost::filesystem::path& v) {
        std::string text;
        fill(text);
        v = text;
    }
    void fill(shared_buffer& v) {
        // One buffer in four is null. An empty buffer, from a slice of size 0, is a different
        // value and can occur as well.
        if (number(4) == 0) {
            v.reset();
            return;
        }
        slice bytes;
        fill(bytes);
        boost::system::error_code ec;
        v = make_buffer(bytes.data(), bytes.data() + bytes.size(), ec);
    }
    void fill(boost::system::error_code& v) {
        const auto& categories = serialization::wire_error_categories();
        std::uint32_t value = 0;
        fill(value);
        // Values from 2^31 up turn into negative codes, so both signs occur.
        v.assign(static_cast<int>(value), *categories[number(categories.size())]);
    }
    void fill(boost::asio::ip::tcp::endpoint& v) {
        std::uint16_t port = 0;
        fill(port);
        if (number(2) == 0) {
            v = {boost::asio::ip::address_v4(static_cast<std::uint32_t>(random_())), port};
            return;
        }
        boost::asio::ip::address_v6::bytes_type bytes;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
        v = {boost::asio::ip::address_v6(bytes), port};
    }
    // Whole milliseconds, which travel without loss.
    void fill(std::chrono::microseconds& v) {
        // Below 2^40 milliseconds, about 1.1 * 10^15 microseconds, which fits the 64-bit count
        // with room to spare.
        v = std::chrono::milliseconds(static_cast<std::int64_t>(number(std::uint64_t{1} << 40)));
    }
    template <typename T>
    void fill(std::vector<T>& values) {
        // Up to three elements, with the empty list among the cases.
        values.resize(number(4));
        for (auto& value : values) fill(value);
    }
    void fill(node_info& v) {
        fill(v.id);
        fill(v.endpoint);
    }
    void fill(chord::interval& v) {
        fill(v.begin);
        fill(v.end);
    }
    void fill(chord::arc& v) {
        fill(v.predecessor);
        fill(v.self);
        fill(v.successor);
    }
    // Every member gets a value of its own, so that a member dropped or two
    // swapped by an encoding does not come back equal.
    void fill(config::configuration& v) {
        // The members are listed by hand: one added to the configuration but not here keeps its
        // default, and a round trip may then miss its loss.
        fill(v.local.user.daemon);
        v.local.logger.log_level = static_cast<log::log_level>(number(6));
        fill(v.local.logger.flush_interval);
        fill(v.local.logger.log_files);
        fill(v.local.logger.dump_file);
        fill(v.local.logger.log_to_console);
        fill(v.local.logger.log_to_syslog);
        fill(v.local.network.server_sessions);
        fill(v.local.network.partitions_count);
        fill(v.local.network.idle_timeout);
        fill(v.local.network.client_timeout);
        fill(v.local.network.listen_on);
        fill(v.local.chord.node_id);
        fill(v.local.chord.no_stabilization);
        fill(v.local.chord.bootstrapping_peers);
        fill(v.global.depot.transient);
        fill(v.global.depot.sync);
        fill(v.global.depot.root);
        fill(v.global.depot.replication_factor);
        fill(v.global.depot.max_bytes);
        fill(v.global.limiter.max_in_entries_count);
        fill(v.global.limiter.max_bytes);
    }
    // The return type names Record::fields, so this overload only takes part for types that have
    // it; others need an overload of their own.
    template <typename Record>
    auto fill(Record& record) -> decltype(Record::fields(record), void()) {
        // fields returns a tuple of references, so filling its elements writes to the record
        // itself, in the order in which fields lists them.
        std::apply([this](auto&... field) { (fill(field), ...); }, Record::fields(record));
    }
    template <typename... Alternatives>
    void fill(std::variant<Alternatives...>& v) {
        fill_alternative(v, number(sizeof...(Alternatives)));
    }

    // Makes `v` hold alternative `index` with random fields.
    template <typename... Alternatives>
    void fill_alternative(std::variant<Alternatives...>& v, std::size_t index) {
        // The alternative is first made with default values and then filled in place through
        // visit. `index` must be below the number of alternatives; otherwise nothing is emplaced
        // and the one already held is filled.
        emplace(v, index, std::index_sequence_for<Alternatives...>());
        std::visit([this](auto& held) { fill(held); }, v);
    }

private:
    // Turns the runtime index into a compile-time one by testing each candidate: with three
    // alternatives and index 1, only the second test emplaces. Going by index also works when a
    // type occurs twice.
    template <typename Variant, std::size_t... Index>
    static void emplace(Variant& v, std::size_t index, std::index_sequence<Index...>) {
        ((index == Index ? (void)v.template emplace<Index>() : void()), ...);
    }

    std::mt19937_64 random_;
    // Not resized after construction, so slices into it stay valid while the filler lives.
    std::vector<std::uint8_t> pool_;
};

}  // namespace kel::testing

// The commands of the shell, one plain record each, held in one variant.
//
// Texts that the client library takes as zero-terminated strings (aliases,
// prefixes, reasons, hosts) are copied into the record; contents are slices
// into the line the command was parsed from, so a record is valid only while
// that line is alive and unchanged.
#pragma once

#include "network/slice.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace kel::sh {

// The node that a command addresses, as written on the line.
struct endpoint {
    endpoint() = default;
    endpoint(std::string host, std::uint16_t port) : host(std::move(host)), port(port) {}

    std::string host;  // spaces before the ':' included
    std::uint16_t port = 0;
};

namespace command {

// Records without arguments.
struct version {};
struct remove_all {};
struct exit {};
struct help {};
struct hop {};

// Records of one alias-shaped token, copied into a string.
struct alias_record {
    alias_record() = default;
    explicit alias_record(const slice& alias) : alias(alias.to_string()) {}
    std::string alias;
};
struct remove : alias_record {
    using alias_record::alias_record;
};
struct get_expiry : alias_record {
    using alias_record::alias_record;
};
struct get : alias_record {
    using alias_record::alias_record;
};

struct prefix_get {
    prefix_get() = default;
    explicit prefix_get(const slice& prefix) : prefix(prefix.to_string()) {}
    std::string prefix;
};

// Records of an alias and a content.
struct content_record {
    content_record() = default;
    content_record(const slice& alias, const slice& content) : alias(alias.to_string()), content(content) {}
    std::string alias;
    slice content;
};
struct update : content_record {
    using content_record::content_record;
};
struct put : content_record {
    using content_record::content_record;
};
// `content` is the content the stored one must equal.
struct remove_if : content_record {
    using content_record::content_record;
};
// `content` is the new content.
struct get_update : content_record {
    using content_record::content_record;
};

struct compare_and_swap {
    compare_and_swap() = default;
    compare_and_swap(const slice& alias, const slice& new_content, const slice& comparand)
        : alias(alias.to_string()), new_content(new_content), comparand(comparand) {}
    std::string alias;
    slice new_content;
    slice comparand;
};

struct expires_from_now {
    expires_from_now() = default;
    expires_from_now(const slice& alias, std::uint64_t delta) : alias(alias.to_string()), delta(delta) {}
    std::string alias;
    std::uint64_t delta = 0;  // seconds from now
};

struct expires_at {
    expires_at() = default;
    expires_at(const slice& alias, std::uint64_t expiry) : alias(alias.to_string()), expiry(expiry) {}
    std::string alias;
    std::uint64_t expiry = 0;  // seconds since 1970-01-01 UTC
};

// Records of a node.
struct node_record {
    node_record() = default;
    explicit node_record(endpoint target) : target(std::move(target)) {}
    endpoint target;
};
struct node_topology : node_record {
    using node_record::node_record;
};
struct node_status : node_record {
    using node_record::node_record;
};
struct node_config : node_record {
    using node_record::node_record;
};

struct stop_node {
    stop_node() = default;
    stop_node(endpoint target, const slice& reason) : target(std::move(target)), reason(reason.to_string()) {}
    endpoint target;
    std::string reason;
};

}  // namespace command

// A default-constructed variant holds `version`.
using command_variant =
    std::variant<command::version, command::update, command::stop_node, command::remove_if,
                   command::remove_all, command::remove, command::put, command::prefix_get,
                   command::node_topology, command::node_status, command::node_config,
                   command::get_update, command::get_expiry, command::get, command::expires_from_now,
                   command::expires_at, command::exit, command::compare_and_swap, command::help,
                   command::hop>;

}  // namespace kel::sh

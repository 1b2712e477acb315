/*
 * Answers the two lookups that concern a single item: an entry read through a client handle, and
 * the name of an address from the system's resolver. Both block until they have a result, log a
 * failure, and pass a success to json_answer, which checks the callback. Library codes become HTTP
 * statuses through one table.
 */
#include "httpd/www/entry_lookup.hpp"

#include "config/json/value.hpp"
#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "frontend/daemon_handle.hpp"
#include "httpd/www/base64.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kel::www {
namespace {

using log::log_level;

struct status_mapping {
    kel_error_t client;
    std::int32_t http;
};

// Codes without a row here end as 500, so a new library code needs a row only if it should answer
// something else.
constexpr status_mapping http_statuses[] = {
    {kel_e_success, 200},          {kel_e_unresolved_host, 503}, {kel_e_connection_refused, 503},
    {kel_e_connection_reset, 503}, {kel_e_not_connected, 503},   {kel_e_not_found, 404},
    {kel_e_not_available, 501},
};

}  // namespace

std::int32_t status_of_client_code(kel_error_t status) {
    for (const status_mapping& row : http_statuses) {
        if (row.client == status) return row.http;
    }
    return 500;
}

std::string entry_document(const std::string& alias, const std::uint8_t* data, std::size_t size) {
    std::string content;
    // The empty text stands for failure and cannot be mistaken for an entry of no bytes, which
    // still renders both members, with "content" empty.
    if (base64_encode(data, size, content)) return {};
    return render(json::structure{{"alias", json::value(alias)}, {"content", json::value(std::move(content))}});
}

answer& execute(const get& record, answer& a) {
    daemon_handle handle(entry_lookup_timeout);
    if (const kel_error_t status = handle.connect(record.daemon.address().to_string(), record.daemon.port())) {
        log::log(log_level::error, boost::format("cannot connect to %s: %s") %
                                       network::endpoint_to_string(record.daemon) % api_error_text(status));
        return status_answer(a, status_of_client_code(status));
    }
    kel_error_t status = 0;
    // `status` decides whether the read worked; the size does not, since an entry may hold no
    // bytes.
    const api_buffer content = handle.get(record.alias, status);
    if (status != 0) {
        // The alias comes from the request, so it is escaped before it goes into the log line.
        log::log(log_level::error, boost::format("could not get alias %s: %s") % log::escape(record.alias) %
                                       api_error_text(status));
        return status_answer(a, status_of_client_code(status));
    }
    // A document that could not be made is a failure with or without a
    // callback: a bare "cb();" would pass for an answer.
    const std::string document =
        entry_document(record.alias, static_cast<const std::uint8_t*>(content.data()), content.size());
    if (document.empty()) {
        log::log(log_level::error, boost::format("could not convert alias %s's data of size %u") %
                                       log::escape(record.alias) % content.size());
        return status_answer(a, 500);
    }
    return json_answer(a, record.callback, document);
}

answer& execute(const resolve& record, answer& a) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    // Passing an endpoint instead of a name asks for the reverse lookup. The port plays no part in
    // the host name, so 0 will do.
    const auto results = resolver.resolve(boost::asio::ip::tcp::endpoint(record.address, 0), error);
    if (error) {
        log::log(log_level::error,
                 boost::format("could not resolve %s: %s") % record.address.to_string() % error.message());
        return status_answer(a, 500);
    }
    // A lookup can succeed without a result, and this test must precede the use of begin() below.
    if (results.empty()) {
        log::log(log_level::error, boost::format("could not resolve %s") % record.address.to_string());
        return status_answer(a, 404);
    }
    return json_answer(a, record.callback,
                       render(json::structure{{"hostname", json::value(results.begin()->host_name())}}));
}

}  // namespace kel::www

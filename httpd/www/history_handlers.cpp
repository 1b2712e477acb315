/*
 * Wraps the document builders in the checks and answers of HTTP. The three cluster routes share
 * one frame, which takes the builder as a function and runs it only once the daemon is accepted.
 * The single-node history follows the same order by itself, because a failed build there still
 * ends in a document. Both routes with a period test it before anything else.
 */
#include "httpd/www/history_handlers.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "httpd/www/cluster_views.hpp"
#include "httpd/www/node_access.hpp"
#include "httpd/www/statistics_history.hpp"

#include <functional>

namespace kel::www {
namespace {

using log::log_level;

using builder = std::function<kel_error_t(std::string& out)>;

// The frame of the three cluster routes.
answer& cluster_answer(answer& a, const endpoint& bridge_node, const endpoint& daemon, const std::string& callback,
                       const builder& build) {
    // Zero means the daemon is accepted; any other value is itself the HTTP status to answer.
    if (const std::int32_t refusal = refusal_status(bridge_node, daemon)) return status_answer(a, refusal);
    std::string document;
    if (const kel_error_t status = build(document)) {
        log::log(log_level::error, boost::format("could not connect to the daemon (%s): %s") %
                                       network::endpoint_to_string(daemon) % api_error_text(status));
        return status_answer(a, 503);
    }
    // The callback is first checked here, after the build, so a bad one gives 400 only when the
    // build succeeded; a failed build has already answered 503.
    return json_answer(a, callback, document);
}

// A period that ends before it starts, or with a date that has no time text
// (a year outside 0 to 9999), is a bad request.
bool bad_period(time_point start, time_point end) {
    // Equal start and end pass, so a period may be a single moment.
    return end < start || utc_text(start).empty() || utc_text(end).empty();
}

}  // namespace

answer& execute(const cluster_status& record, answer& a, const endpoint& bridge_node) {
    // Capturing by reference is enough, since the function is called before cluster_answer returns
    // and is not kept.
    return cluster_answer(a, bridge_node, record.daemon, record.callback,
                          [&](std::string& out) { return cluster_status_document(record.daemon, out); });
}

answer& execute(const cluster_topology& record, answer& a, const endpoint& bridge_node) {
    return cluster_answer(a, bridge_node, record.daemon, record.callback,
                          [&](std::string& out) { return cluster_topology_document(record.daemon, out); });
}

answer& execute(const cluster_past_statuses& record, answer& a, const endpoint& bridge_node) {
    // Tested before the daemon, so a bad period gives 400 even for a daemon that would be refused.
    if (bad_period(record.start, record.end)) return status_answer(a, 400);
    return cluster_answer(a, bridge_node, record.daemon, record.callback, [&](std::string& out) {
        return cluster_past_statuses_document(record.start, record.end, record.daemon, out);
    });
}

answer& execute(const past_statuses& record, answer& a, const endpoint& bridge_node) {
    if (bad_period(record.start, record.end)) return status_answer(a, 400);
    if (const std::int32_t refusal = refusal_status(bridge_node, record.daemon)) return status_answer(a, refusal);
    std::string document;
    if (const kel_error_t status = past_statuses_document(record.start, record.end, record.daemon, document)) {
        log::log(log_level::error, boost::format("could not retrieve statistics (%s): %s") %
                                       network::endpoint_to_string(record.daemon) % api_error_text(status));
        // Replaces whatever the failed build left in `document`. The result still goes through
        // json_answer, so a bad callback gives 400 here too.
        document = empty_past_statuses_document(record.start, record.end);
    }
    return json_answer(a, record.callback, document);
}

}  // namespace kel::www

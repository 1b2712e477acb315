/*
 * Builds the history document of one node for a requested period. The period's ends become
 * fixed-width UTC texts, whose character order is their time order, so their shared leading part
 * serves as a search prefix and the rest of the selection is plain string comparison. The prefix
 * can match more than the period, so the surplus is cut before the thinning, and the remaining
 * aliases are read in one batch. The results of that batch belong to the client library and go
 * back through the same handle once they are decoded.
 */
#include "httpd/www/statistics_history.hpp"

#include "core/endpoint.hpp"
#include "core/log/log.hpp"
#include "httpd/www/answer.hpp"
#include "httpd/www/node_access.hpp"
#include "httpd/www/status_records.hpp"

#include <algorithm>
#include <chrono>
#include <ratio>

namespace kel::www {
namespace {

using log::log_level;

constexpr char statistics_alias_prefix[] = "kel.statistics.";
// "YYYY-MM-DDThh:mm:ssZ", the end of every statistics alias.
constexpr std::size_t time_text_length = 20;

// The time text of `alias`; empty for an alias too short to have one.
std::string time_text_of(const std::string& alias) {
    return alias.size() > time_text_length ? alias.substr(alias.size() - time_text_length) : std::string();
}

// Gives every result of the batch back to the handle when the batch ends.
class operations_owner {
public:
    // Keeps a reference, not a copy: the vector must outlive this object and be initialised
    // already, because the destructor hands its whole range to the library.
    operations_owner(kel_handle_t handle, std::vector<kel_operation_t>& operations)
        : handle_(handle), operations_(operations) {}
    ~operations_owner() { kel_free_operations(handle_, operations_.data(), operations_.size()); }
    // A copy would give the same results back twice.
    operations_owner(const operations_owner&) = delete;
    operations_owner& operator=(const operations_owner&) = delete;

private:
    kel_handle_t handle_;
    std::vector<kel_operation_t>& operations_;
};

}  // namespace

std::string utc_text(time_point t) {
    using days = std::chrono::duration<std::int64_t, std::ratio<86'400>>;
    // Floor, not truncation, so that times before 1970 stay in their own second and day: -1 s is
    // day -1 with second_of_day 86399, written 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
    const auto day = std::chrono::floor<days>(seconds);
    const std::int64_t second_of_day = (seconds - day).count();
    // The civil date of a day count since 1970-01-01, in 400-year eras of
    // the Gregorian calendar, each year taken from 1 March.
    const std::int64_t shifted = day.count() + 719'468;  // days from 0000-03-01
    // Integer division truncates toward zero, so a negative count is lowered by 146'096 first to
    // round down: shifted -1 gives era -1 and day_of_era 146'096 rather than a negative day.
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
    const std::int64_t day_of_era = shifted - era * 146'097;
    // For 2015-02-06 the day count is 16'472, shifted 735'940, era 5 and day_of_era 5'455; without
    // its leap days this is (5'455 - 3) / 365 = 14.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // In the same example day_of_year is 342, so the month is 1'712 / 153 = 11 and the day 342 -
    // 337 + 1 = 6. Month 11 from March is February, which belongs to the next calendar year: 14 +
    // 2000 + 1 = 2015.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t day_of_month = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // A fifth digit or a minus sign would break the fixed width that the string comparisons depend
    // on.
    if (year < 0 || year > 9999) return {};
    return str(boost::format("%04d-%02d-%02dT%02d:%02d:%02dZ") % year % month % day_of_month % (second_of_day / 3600) %
               (second_of_day / 60 % 60) % (second_of_day % 60));
}

std::string statistics_prefix(const std::string& node_id, const std::string& start, const std::string& end) {
    // The form with four iterators stops at the end of the shorter text. 10:00 and 11:00 of one
    // day share the text up to "T1", which also matches 12:00 to 19:59; cut_and_thin removes
    // those.
    const auto shared = std::mismatch(start.begin(), start.end(), end.begin(), end.end());
    return statistics_alias_prefix + node_id + "." + std::string(start.begin(), shared.first);
}

std::vector<std::string> cut_and_thin(std::vector<std::string> aliases, const std::string& start,
                                      const std::string& end) {
    const auto first = std::find_if(aliases.begin(), aliases.end(), [&](const std::string& alias) {
        const std::string time = time_text_of(alias);
        return !time.empty() && time >= start;
    });
    // Searches backward, but not past `first`. base() points one past the alias found, so an alias
    // exactly at `end` is included; without a match it equals `first` and the period is empty.
    const auto last = std::find_if(aliases.rbegin(), std::make_reverse_iterator(first), [&](const std::string& alias) {
        const std::string time = time_text_of(alias);
        return !time.empty() && time <= end;
    });
    std::vector<std::string> period(std::make_move_iterator(first), std::make_move_iterator(last.base()));
    if (period.size() <= max_history_points) return period;
    // step * max_history_points is greater than the count, so the limit holds: 301 aliases give
    // step 2 and 151 points, 900 give step 4 and 225.
    const std::size_t step = period.size() / max_history_points + 1;
    std::vector<std::string> thinned;
    thinned.reserve(period.size() / step + 1);
    for (std::size_t i = 0; i < period.size(); i += step) thinned.push_back(std::move(period[i]));
    return thinned;
}

std::vector<std::string> statistics_aliases(const daemon_handle& handle, const std::string& prefix,
                                            const std::string& start, const std::string& end, kel_error_t& status) {
    std::vector<std::string> aliases = handle.prefix_get(prefix, status);
    // No snapshot under the prefix is an empty period, not a failure.
    if (status == kel_e_not_found) status = 0;
    if (status != 0) return {};
    return cut_and_thin(std::move(aliases), start, end);
}

std::vector<node_status> read_statistics(const daemon_handle& handle, const std::vector<std::string>& aliases) {
    std::vector<node_status> records;
    if (aliases.empty()) return records;
    std::vector<kel_operation_t> operations(aliases.size());
    kel_init_operations(operations.data(), operations.size());
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        operations[i].type = kel_op_get;
        // Borrows the string's characters, so `aliases` must stay unchanged until the batch has
        // run.
        operations[i].alias = aliases[i].c_str();
    }
    // Declared after `operations` and therefore destroyed before it, also when the loop below
    // throws. The results must not be used once this object is gone.
    const operations_owner owner(handle.handle(), operations);
    kel_run_batch(handle.handle(), operations.data(), operations.size());
    for (const kel_operation_t& operation : operations) {
        node_status record;
        // A snapshot that fails drops only itself, so the records can be fewer than the aliases
        // and their positions need not match.
        if (operation.error == 0 &&
            !decode_node_status(static_cast<const std::uint8_t*>(operation.result), operation.result_size, record)) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

void log_arc_failure(const endpoint& node, kel_error_t status) {
    log::log(log_level::error, boost::format("could not get the node (%s) arc: %s") %
                                   network::endpoint_to_string(node) % api_error_text(status));
}

kel_error_t past_statuses_document(time_point start, time_point end, const endpoint& daemon, std::string& out) {
    daemon_handle handle(history_timeout);
    if (const kel_error_t status = handle.connect(daemon.address().to_string(), daemon.port())) return status;
    const std::string start_text = utc_text(start);
    const std::string end_text = utc_text(end);

    kel_error_t status = 0;
    const std::string node_id = node_identifier(handle, daemon, status);
    if (node_id.empty()) {
        log_arc_failure(daemon, status);
        return kel_e_invalid_argument;
    }
    const std::vector<std::string> aliases =
        statistics_aliases(handle, statistics_prefix(node_id, start_text, end_text), start_text, end_text, status);
    // An empty list with status 0 goes on and yields a document with count 0.
    if (status != 0) return status;

    json::collection results;
    for (const node_status& record : read_statistics(handle, aliases)) results.push_back(to_json(record));
    out = render(history_json(start_text, end_text, std::move(results)));
    return 0;
}

std::string empty_past_statuses_document(time_point start, time_point end) {
    return render(history_json(utc_text(start), utc_text(end), {}));
}

}  // namespace kel::www

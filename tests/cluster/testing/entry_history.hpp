// The history of every entry of a fault-schedule run and the judge of each
// answer against it.
//
// Each entry is written by one client at a time, so its operations form a
// sequence: writes (their content names a version, some with an expiry) and
// removals, each begun, then acknowledged, refused (nothing written), failed
// or timed out (it may or may not have happened), or still in flight. A read
// that began at b and ended at e may answer the state after the last
// operation acknowledged before b, or the state after any later operation
// begun before e that was acknowledged, failed or is still in flight; or 18
// ("try again later"), or no answer at all. An entry with an expiry is judged
// with a margin around it: the node's clock and the client's are the same
// machine's, but requests take time. Everything else is counted as wrong,
// by kind, with a few examples that name the key, the node the reader went
// through, the answer, what was expected and the last schedule event before.
#pragma once

#include "core/testing/alias_id.hpp"
#include "tests/cluster/testing/read_watch.hpp"
#include "tests/cluster/testing/schedule_journal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kel::testing {

enum class verdict : std::size_t {
    current,            // an answer the history allows
    try_again,          // 18, allowed while a part of the ring is unavailable
    no_answer,          // no connection, a time-out, another failure: allowed
    stale,              // content older than the last write acknowledged before the read began
    removed_present,    // content of an entry whose removal was acknowledged before the read began
    expired_present,    // content of an entry at or past its expiry, or older content after it
    not_found,          // 8 for an entry live while the read ran
    unknown_content,    // content that no write begun before the read's end made
    refused_content,    // content of a write that was refused
    swap_refused,       // a compare-and-swap refused though its comparand was the acknowledged content
    swap_over_old,      // a compare-and-swap done with a comparand older than the acknowledged content
    put_refused,        // a put answered "already exists" over a removed or expired entry
    put_over_live,      // a put acknowledged over a live entry
    removal_not_found,  // a removal answered "not found" for a live entry
};
constexpr std::size_t verdict_count = 14;
constexpr verdict first_wrong = verdict::stale;

inline const char* verdict_name(verdict v) {
    static const std::array<const char*, verdict_count> names{
        "current",           "try again (18)", "no answer",    "stale",
        "removed present",   "expired present", "not found",   "unknown content",
        "refused content",   "swap refused",   "swap over old content", "put refused",
        "put over a live entry", "removal not found"};
    return names[static_cast<std::size_t>(v)];
}

// Follows one stream of answers (through one node, or for one entry) and
// keeps its longest stretch of nothing but "try again later": from the
// first such answer to the last, failures to answer in between included.
class try_again_watch {
public:
    using clock = std::chrono::steady_clock;

    void answered(verdict v, clock::time_point at) {
        if (v == verdict::no_answer) return;
        if (v != verdict::try_again) {
            since_.reset();
            return;
        }
        if (!since_) since_ = at;
        if (at - *since_ > longest_) {
            longest_ = at - *since_;
            begun_ = *since_;
        }
    }
    clock::duration longest() const { return longest_; }
    clock::time_point begun() const { return begun_; }

private:
    std::optional<clock::time_point> since_;
    clock::duration longest_{0};
    clock::time_point begun_;
};

class entry_histories {
public:
    using clock = std::chrono::steady_clock;
    enum class outcome { in_flight, acknowledged, refused, failed };

    // A few examples of each kind of wrong answer, the rest only counted.
    static constexpr std::size_t examples_per_kind = 6;
    // Around an expiry both "present" and "not found" are right.
    static constexpr std::chrono::milliseconds expiry_margin{1000};

    entry_histories(const versioned_entries& entries, const schedule_journal& journal)
        : entries_(entries), journal_(journal), keys_(entries.size()) {}

    const versioned_entries& entries() const { return entries_; }

    // Enters `kind` ("update", "swap", ...: a string literal), a write of
    // `version` (expiring at `expiry` when given) or a removal (version
    // versioned_entries::removed), as begun now; the index to end it with.
    std::size_t begin(std::size_t key, const char* kind, int version,
                      std::optional<clock::time_point> expiry = std::nullopt) {
        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        keys_[key].operations.push_back({kind, version, expiry, clock::now(), {}, outcome::in_flight});
        return keys_[key].operations.size() - 1;
    }
    void end(std::size_t key, std::size_t operation, outcome result) {
        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        keys_[key].operations[operation].ended = clock::now();
        keys_[key].operations[operation].result = result;
    }

    // Judges `answer` (content, or "status N" as client_handle gives it) of
    // a read of `key` through the node of `slot` that ran from `begun` to
    // `ended`, and counts it.
    verdict judge_read(std::size_t key, std::size_t slot, clock::time_point begun, clock::time_point ended,
                       const std::string& answer) {
        std::string expected;
        const verdict v = judge(key, begun, ended, answer, expected);
        count(v, key, slot, answer, expected, begun);
        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        keys_[key].try_again.answered(v, begun);
        return v;
    }

    // The entry that answered nothing but 18 the longest, and that stretch.
    std::size_t longest_try_again(try_again_watch& longest) const {
        std::size_t longest_key = 0;
        for (std::size_t key = 0; key < keys_.size(); ++key) {
            const std::lock_guard<std::mutex> lock(keys_[key].mutex);
            if (keys_[key].try_again.longest() <= longest.longest()) continue;
            longest = keys_[key].try_again;
            longest_key = key;
        }
        return longest_key;
    }

    // Counts a wrong answer to a write, found by its writer.
    void count_write_fault(verdict v, std::size_t key, std::size_t slot, const std::string& answer,
                           const std::string& expected, clock::time_point begun) {
        count(v, key, slot, answer, expected, begun);
    }

    // What the history says of an entry for its writer at `now`.
    struct entry_view {
        bool certain = true;        // no failed or unfinished operation since the last acknowledged one
        bool live = false;          // present and away from its expiry
        bool gone = false;          // removed, never written or well past its expiry
        int version = versioned_entries::never_written;  // of the last acknowledged write
        int older_version = versioned_entries::never_written;  // of the acknowledged write before that
    };
    entry_view view(std::size_t key, clock::time_point now, clock::duration margin) const {
        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        const std::vector<operation>& ops = keys_[key].operations;
        entry_view result;
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].result == outcome::acknowledged) {
                if (last && ops[*last].version >= 0) result.older_version = ops[*last].version;
                last = i;
                result.certain = true;
            } else if (ops[i].result != outcome::refused) {
                result.certain = false;
            }
        }
        const state s = last ? state_after(ops[*last]) : state{};
        result.version = last ? ops[*last].version : versioned_entries::never_written;
        result.live = s.present && (!s.expiry || now + margin < *s.expiry);
        result.gone = !s.present || (s.expiry && now > *s.expiry + margin);
        return result;
    }

    // The answer every node must give once the ring has settled: the
    // content, or "status 8"; none while the entry is uncertain or near its
    // expiry.
    std::optional<std::string> settled_answer(std::size_t key, clock::time_point now) const {
        const entry_view v = view(key, now, expiry_margin);
        if (!v.certain || (!v.live && !v.gone)) return std::nullopt;
        if (v.gone) return "status " + std::to_string(kel_e_not_found);
        return entries_.content(key, v.version);
    }

    // The latest expiry of any write, if any has one.
    std::optional<clock::time_point> last_expiry() const {
        std::optional<clock::time_point> last;
        for (const key_record& k : keys_) {
            const std::lock_guard<std::mutex> lock(k.mutex);
            for (const operation& op : k.operations) {
                if (op.expiry && (!last || *op.expiry > *last)) last = op.expiry;
            }
        }
        return last;
    }

    // The last `last` operations on `key` begun before `until`, oldest
    // first: what each wrote, when it began and ended, and how.
    std::string history_text(std::size_t key, clock::time_point until, std::size_t last = 6) const {
        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        const std::vector<operation>& ops = keys_[key].operations;
        const auto end = static_cast<std::size_t>(
            std::find_if(ops.begin(), ops.end(), [&](const operation& op) { return op.begun >= until; }) - ops.begin());
        std::ostringstream out;
        for (std::size_t i = end > last ? end - last : 0; i < end; ++i) {
            const operation& op = ops[i];
            out << op.kind;
            if (op.version != versioned_entries::removed) out << " of version " << op.version;
            if (op.expiry) out << " expiring at " << journal_.at(*op.expiry);
            out << " from " << journal_.at(op.begun);
            if (op.result != outcome::in_flight) out << " to " << journal_.at(op.ended);
            out << " " << outcome_name(op.result) << (i + 1 < end ? "; " : "");
        }
        return out.str();
    }

    std::size_t counted(verdict v) const { return counts_[static_cast<std::size_t>(v)]; }
    std::size_t wrong() const {
        std::size_t sum = 0;
        for (std::size_t v = static_cast<std::size_t>(first_wrong); v < verdict_count; ++v) sum += counts_[v];
        return sum;
    }

    // The counts of every kind, the examples of the wrong ones and, per
    // node, the stretches of time in which wrong answers came.
    std::string report() const {
        std::ostringstream out;
        out << "answers:";
        for (std::size_t v = 0; v < verdict_count; ++v) out << (v == 0 ? " " : ", ") << counts_[v] << " " << verdict_name(verdict(v));
        out << "\n";
        const std::lock_guard<std::mutex> lock(wrong_mutex_);
        for (const example& e : examples_) {
            out << "  " << verdict_name(e.kind) << ": \"" << entries_.alias(e.key) << "\" (id "
                << id_of(entries_.alias(e.key)).to_string() << ") through node " << e.slot
                << " at " << journal_.at(e.begun) << " (" << journal_.last_before(e.begun) << "): answered "
                << shortened(e.answer) << ", expected " << e.expected << "\n";
            if (e.first_of_kind) out << "    its history: " << history_text(e.key, e.begun + std::chrono::seconds(1)) << "\n";
        }
        out << stretches();
        return out.str();
    }

private:
    struct operation {
        const char* kind;
        int version;  // versioned_entries::removed for a removal
        std::optional<clock::time_point> expiry;
        clock::time_point begun;
        clock::time_point ended;
        outcome result;
    };
    struct key_record {
        mutable std::mutex mutex;
        std::vector<operation> operations;  // guarded by mutex, in the order begun
        try_again_watch try_again;          // guarded by mutex
    };
    struct state {
        bool present = false;
        bool removed = false;  // absent by a removal rather than never written
        int version = versioned_entries::never_written;
        std::optional<clock::time_point> expiry;
    };
    struct example {
        verdict kind;
        std::size_t key;
        std::size_t slot;
        std::string answer;
        std::string expected;
        clock::time_point begun;
        bool first_of_kind;
    };
    struct wrong_answer {
        clock::time_point begun;
        std::size_t slot;
        verdict kind;
        std::size_t key;
    };

    static const char* outcome_name(outcome o) {
        switch (o) {
            case outcome::in_flight: return "in flight";
            case outcome::acknowledged: return "acknowledged";
            case outcome::refused: return "refused";
            case outcome::failed: return "failed";
        }
        return "";
    }

    static state state_after(const operation& op) {
        state s;
        s.present = op.version >= 0;
        s.removed = op.version == versioned_entries::removed;
        s.version = op.version;
        s.expiry = op.expiry;
        return s;
    }

    verdict judge(std::size_t key, clock::time_point begun, clock::time_point ended, const std::string& answer,
                  std::string& expected) const {
        if (answer == "status " + std::to_string(kel_e_unstable_cluster)) return verdict::try_again;
        const bool not_found = answer == "status " + std::to_string(kel_e_not_found);
        if (!not_found && answer.rfind("status ", 0) == 0) return verdict::no_answer;

        const std::lock_guard<std::mutex> lock(keys_[key].mutex);
        const std::vector<operation>& ops = keys_[key].operations;
        std::optional<std::size_t> base;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].result == outcome::acknowledged && ops[i].ended < begun) base = i;
        }
        std::vector<state> allowed{base ? state_after(ops[*base]) : state{}};
        std::ostringstream said;
        said << (base ? describe(ops[*base], begun) : std::string("never written"));
        for (std::size_t i = base ? *base + 1 : 0; i < ops.size(); ++i) {
            if (ops[i].begun >= ended || ops[i].result == outcome::refused) continue;
            allowed.push_back(state_after(ops[i]));
            said << " or " << describe(ops[i], begun);
        }
        expected = said.str();

        const auto live_at = [&](const state& s, clock::time_point t) {
            return s.present && (!s.expiry || t < *s.expiry + expiry_margin);
        };
        if (not_found) {
            for (const state& s : allowed) {
                if (!s.present || (s.expiry && ended > *s.expiry - expiry_margin)) return verdict::current;
            }
            return verdict::not_found;
        }
        const int version = entries_.version_of(key, answer);
        bool expired = false;
        for (const state& s : allowed) {
            if (s.present && s.version == version) {
                if (live_at(s, begun)) return verdict::current;
                expired = true;
            }
        }
        if (expired) return verdict::expired_present;
        const auto written = std::find_if(ops.begin(), ops.end(), [&](const operation& op) {
            return op.version == version && op.begun < ended;
        });
        if (written == ops.end()) return verdict::unknown_content;
        if (written->result == outcome::refused) return verdict::refused_content;
        // Older content: stale while the entry is surely live, else back
        // after a removal or an expiry.
        const auto surely_live = [&](const state& s) {
            return s.present && (!s.expiry || ended < *s.expiry - expiry_margin);
        };
        if (std::any_of(allowed.begin(), allowed.end(), surely_live)) return verdict::stale;
        const bool removed = std::any_of(allowed.begin(), allowed.end(), [](const state& s) { return s.removed; });
        return removed ? verdict::removed_present : verdict::expired_present;
    }

    // "version 12 acknowledged 0.8 s before the read began", "removal in
    // flight", ...
    std::string describe(const operation& op, clock::time_point read_begun) const {
        std::ostringstream out;
        out << (op.version == versioned_entries::removed ? std::string("removal")
                                                         : "version " + std::to_string(op.version));
        if (op.expiry) {
            out << (*op.expiry < read_begun
                        ? " (expired " + schedule_journal::seconds_text(read_begun - *op.expiry) + " before the read began)"
                        : " (expiring " + schedule_journal::seconds_text(*op.expiry - read_begun) + " after the read began)");
        }
        switch (op.result) {
            case outcome::acknowledged:
                out << (op.ended < read_begun
                            ? " acknowledged " + schedule_journal::seconds_text(read_begun - op.ended) + " before"
                            : std::string(" acknowledged during the read"));
                break;
            case outcome::failed: out << " (failed)"; break;
            case outcome::in_flight: out << " (in flight)"; break;
            case outcome::refused: break;
        }
        return out.str();
    }

    void count(verdict v, std::size_t key, std::size_t slot, const std::string& answer, const std::string& expected,
               clock::time_point begun) {
        ++counts_[static_cast<std::size_t>(v)];
        if (v < first_wrong) return;
        const std::lock_guard<std::mutex> lock(wrong_mutex_);
        wrong_answers_.push_back({begun, slot, v, key});
        const auto same_kind = [&](const example& e) { return e.kind == v; };
        const auto earlier = static_cast<std::size_t>(std::count_if(examples_.begin(), examples_.end(), same_kind));
        if (earlier < examples_per_kind) examples_.push_back({v, key, slot, answer, expected, begun, earlier == 0});
    }

    // Per node, the stretches of wrong answers no more than a second apart:
    // when, how many of each kind, on how many keys.
    std::string stretches() const {
        std::map<std::size_t, std::vector<wrong_answer>> by_node;
        for (const wrong_answer& w : wrong_answers_) by_node[w.slot].push_back(w);
        std::ostringstream out;
        for (auto& [slot, answers] : by_node) {
            std::sort(answers.begin(), answers.end(),
                      [](const wrong_answer& a, const wrong_answer& b) { return a.begun < b.begun; });
            for (std::size_t first = 0; first < answers.size();) {
                std::size_t last = first;
                while (last + 1 < answers.size() && answers[last + 1].begun - answers[last].begun < std::chrono::seconds(1)) ++last;
                std::map<verdict, std::size_t> kinds;
                std::set<std::size_t> keys;
                for (std::size_t i = first; i <= last; ++i) {
                    ++kinds[answers[i].kind];
                    keys.insert(answers[i].key);
                }
                out << "  through node " << slot << " from " << journal_.at(answers[first].begun) << " to "
                    << journal_.at(answers[last].begun) << " (" << journal_.last_before(answers[first].begun) << "):";
                for (const auto& [kind, n] : kinds) out << " " << n << " " << verdict_name(kind) << ",";
                out << " on " << keys.size() << " keys\n";
                first = last + 1;
            }
        }
        return out.str();
    }

    static std::string shortened(const std::string& answer) {
        const std::size_t end = answer.find('.');
        return "\"" + answer.substr(0, end) + "\"";
    }

    const versioned_entries& entries_;
    const schedule_journal& journal_;
    std::vector<key_record> keys_;
    std::array<std::atomic<std::size_t>, verdict_count> counts_{};
    mutable std::mutex wrong_mutex_;
    std::vector<example> examples_;           // guarded by wrong_mutex_
    std::vector<wrong_answer> wrong_answers_;  // guarded by wrong_mutex_
};

}  // namespace kel::testing

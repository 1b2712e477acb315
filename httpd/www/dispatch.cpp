/*
 * Routes a request by the type its variant holds: the visitor picks the matching overload, which
 * calls an execute function with just the surroundings that handler needs. The answer is a local
 * that the handler fills through a reference.
 */
#include "httpd/www/dispatch.hpp"

#include "httpd/www/entry_lookup.hpp"
#include "httpd/www/history_handlers.hpp"
#include "httpd/www/node_documents.hpp"
#include "httpd/www/static_file.hpp"

#include <boost/variant/static_visitor.hpp>

namespace kel::www {
namespace {

class dispatcher : public boost::static_visitor<> {
public:
    dispatcher(answer& a, const endpoint& bridge_node, const boost::filesystem::path& doc_root)
        : answer_(a), bridge_node_(bridge_node), doc_root_(doc_root) {}

    void operator()(const serve_file& r) const { execute(r, answer_, doc_root_); }
    void operator()(const get& r) const { execute(r, answer_); }
    void operator()(const resolve& r) const { execute(r, answer_); }
    void operator()(const unknown&) const { status_answer(answer_, 400); }

    // The node, history and cluster routes.
    template <typename Record>
    void operator()(const Record& r) const {
        // The plain overloads above win for their exact types, so the template takes the remaining
        // records. A new request kind lands here and compiles only if it has an execute that
        // accepts the bridge's node.
        execute(r, answer_, bridge_node_);
    }

private:
    answer& answer_;
    const endpoint& bridge_node_;
    const boost::filesystem::path& doc_root_;
};

}  // namespace

answer dispatch(const request& r, const endpoint& bridge_node, const boost::filesystem::path& doc_root) {
    answer a;
    boost::apply_visitor(dispatcher(a, bridge_node, doc_root), r);
    return a;
}

}  // namespace kel::www

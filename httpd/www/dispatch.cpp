#include "httpd/www/dispatch.hpp"

#include "httpd/www/node_documents.hpp"

#include <boost/variant/static_visitor.hpp>

namespace kel::www {
namespace {

class dispatcher : public boost::static_visitor<> {
public:
    dispatcher(answer& a, const endpoint& bridge_node) : answer_(a), bridge_node_(bridge_node) {}

    void operator()(const status& r) const { execute(r, answer_, bridge_node_); }
    void operator()(const config& r) const { execute(r, answer_, bridge_node_); }
    void operator()(const topology& r) const { execute(r, answer_, bridge_node_); }
    void operator()(const unknown&) const { status_answer(answer_, 400); }

    template <typename Record>
    void operator()(const Record&) const {
        status_answer(answer_, 501);
    }

private:
    answer& answer_;
    const endpoint& bridge_node_;
};

}  // namespace

answer dispatch(const request& r, const endpoint& bridge_node) {
    answer a;
    boost::apply_visitor(dispatcher(a, bridge_node), r);
    return a;
}

}  // namespace kel::www

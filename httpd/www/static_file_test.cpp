#include "httpd/www/static_file.hpp"

#include "core/testing/scoped_test_directory.hpp"
#include "httpd/server/request_handler.hpp"
#include "httpd/www/mime_types.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kel::www {
namespace {

namespace fs = boost::filesystem;

TEST(mime_types, table) {
    struct case_t {
        const char* file;
        const char* type;
    };
    const case_t cases[] = {
        {"index.html", "text/html"}, {"a.htm", "text/html"},   {"app.js", "text/javascript"},
        {"style.css", "text/css"},   {"i.gif", "image/gif"},   {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},     {"photo.JPG", "text/plain"}, {"data.json", "text/plain"},
        {"README", "text/plain"},    {"ends.", "text/plain"},  {"dir.d/noext", "text/plain"},
        {"a.tar.gz", "text/plain"},  {"x.png.js", "text/javascript"},
    };
    for (const case_t& c : cases) EXPECT_EQ(content_type_of(c.file), c.type) << c.file;
    EXPECT_EQ(mime_type_of_extension(".css"), "text/css");
    EXPECT_EQ(mime_type_of_extension(""), "text/plain");
}

// Targets as a browser sends them, through the request handler that decodes
// and classifies them: only files below the document root are served.
class static_files : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "sub");
        ASSERT_TRUE(testing::write_file(root() / "index.html", "<p>index</p>"));
        ASSERT_TRUE(testing::write_file(root() / "app.js", "var a;"));
        ASSERT_TRUE(testing::write_file(root() / "sub" / "empty.css", ""));
        ASSERT_TRUE(testing::write_file(directory_.path() / "secret.txt", "secret"));
        fs::create_symlink(directory_.path() / "secret.txt", root() / "link.txt");
        fs::create_symlink(directory_.path(), root() / "up");
        // A backslash is a byte of a name, not a separator: "\secret.txt"
        // below the root never names the sibling "html\secret.txt".
        ASSERT_TRUE(testing::write_file(root() / "\\note.txt", "note"));
        ASSERT_TRUE(testing::write_file(directory_.path() / "html\\secret.txt", "secret"));
    }
    fs::path root() const { return directory_.path() / "html"; }

    http::server3::reply get(const std::string& target) const {
        const http::server3::request_handler handler(root().string(),
                                                    endpoint(boost::asio::ip::make_address("127.0.0.1"), 1));
        http::server3::request request;
        request.method = "GET";
        request.uri = target;
        http::server3::reply reply;
        handler.handle_request(request, reply);
        return reply;
    }

    testing::scoped_test_directory directory_;
};

std::string header(const http::server3::reply& reply, const std::string& name) {
    for (const auto& h : reply.headers) {
        if (h.name == name) return h.value;
    }
    return "";
}

TEST_F(static_files, served_only_below_the_document_root) {
    struct case_t {
        std::string target;
        int status;
        std::string content;
        std::string type;
    };
    const case_t cases[] = {
        {"/view", 200, "<p>index</p>", "text/html"},
        {"/view/", 200, "<p>index</p>", "text/html"},
        {"/view/app.js", 200, "var a;", "text/javascript"},
        {"/view/sub/empty.css", 200, "", "text/css"},
        {"/view/missing.html", 404, "", ""},
        {"/view/sub", 404, "", ""},
        // An absolute path stays below the root, where it names nothing.
        {"/view//etc/passwd", 404, "", ""},
        {"/view/%2Fetc%2Fpasswd", 404, "", ""},
        {"/view/../secret.txt", 400, "", ""},
        {"/view/%2e%2e/secret.txt", 400, "", ""},
        {"/view/%2E%2E%2Fsecret.txt", 400, "", ""},
        {"/view/sub/..%2f..%2fsecret.txt", 400, "", ""},
        {"/view/%252e%252e/secret.txt", 404, "", ""},
        // Links that lead out of the root are not followed.
        {"/view/link.txt", 404, "", ""},
        {"/view/up/secret.txt", 404, "", ""},
        {"/view/%5Cnote.txt", 200, "note", "text/plain"},
        {"/view/\\note.txt", 200, "note", "text/plain"},
        {"/view/%5Csecret.txt", 404, "", ""},
        {"/view/sub%5C..%5C..%5Csecret.txt", 400, "", ""},
    };
    for (const case_t& c : cases) {
        const http::server3::reply reply = get(c.target);
        EXPECT_EQ(static_cast<int>(reply.status), c.status) << c.target;
        if (c.status != 200) {
            EXPECT_EQ(reply.content.find("secret"), std::string::npos) << c.target;
            continue;
        }
        EXPECT_EQ(reply.content, c.content) << c.target;
        EXPECT_EQ(header(reply, "Content-Type"), c.type) << c.target;
    }
}

// A name that another process keeps switching between a file of the root
// and a link out of it: whatever a request meets, it never serves what the
// link points to.
TEST_F(static_files, link_swapped_in_after_the_check_is_not_followed) {
    ASSERT_TRUE(testing::write_file(root() / "plain.txt", "plain"));
    ASSERT_TRUE(testing::write_file(directory_.path() / "secret-big.txt", std::string(1 << 16, 's')));
    const fs::path name = root() / "swapped.txt";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path file = root() / "file.tmp";
        const fs::path link = root() / "link.tmp";
        boost::system::error_code ignored;
        for (bool to_link = false; !stop; to_link = !to_link) {
            if (to_link) {
                fs::create_symlink(directory_.path() / "secret-big.txt", link, ignored);
                fs::rename(link, name, ignored);
            } else {
                fs::copy_file(root() / "plain.txt", file, fs::copy_option::overwrite_if_exists, ignored);
                fs::rename(file, name, ignored);
            }
        }
    });
    int served = 0;
    int leaked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
        const http::server3::reply reply = get("/view/swapped.txt");
        if (reply.status == http::server3::reply::ok) ++served;
        if (reply.content.find("sss") != std::string::npos) ++leaked;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "of " << served << " served";
}

}  // namespace
}  // namespace kel::www

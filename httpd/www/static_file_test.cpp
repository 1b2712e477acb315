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

#include <fcntl.h>
#include <stdio.h>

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

    http::server3::reply get(const std::string& target) const { return get_below(root(), target); }
    static http::server3::reply get_below(const fs::path& doc_root, const std::string& target) {
        const http::server3::request_handler handler(doc_root.string(),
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

// An operator may give the document root through a link or as a path
// relative to the working folder: its files, and links that stay inside it,
// are served all the same, and links out of it are still refused.
TEST_F(static_files, root_given_through_a_link_or_a_relative_path) {
    fs::create_symlink(root(), directory_.path() / "root.lnk");
    fs::create_symlink("sub/empty.css", root() / "inside.css");
    const fs::path roots[] = {directory_.path() / "root.lnk", directory_.path() / "root.lnk" / "",
                              fs::relative(root(), fs::current_path()), root() / "sub" / ".."};
    for (const fs::path& doc_root : roots) {
        EXPECT_EQ(get_below(doc_root, "/view").content, "<p>index</p>") << doc_root;
        EXPECT_EQ(get_below(doc_root, "/view/sub/empty.css").status, http::server3::reply::ok) << doc_root;
        EXPECT_EQ(get_below(doc_root, "/view/inside.css").status, http::server3::reply::ok) << doc_root;
        EXPECT_EQ(get_below(doc_root, "/view/link.txt").status, http::server3::reply::not_found) << doc_root;
        EXPECT_EQ(get_below(doc_root, "/view/up/secret.txt").status, http::server3::reply::not_found) << doc_root;
    }
}

// Requests of `target` for a few seconds while `change` runs in a loop on
// another thread; counts the replies served and those that show `secret`.
// Replies of secrets under 1024 bytes go uncompressed, so the search sees
// what was sent.
struct race_counts {
    int requests = 0;
    int served = 0;
    int leaked = 0;
};

class racing_files : public static_files {
protected:
    template <typename Change>
    race_counts race(const std::string& target, const std::string& secret, Change change) {
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            for (bool flip = false; !stop; flip = !flip) change(flip);
        });
        race_counts counts;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (; counts.requests < 20000 && std::chrono::steady_clock::now() < deadline; ++counts.requests) {
            const http::server3::reply reply = get(target);
            if (reply.status == http::server3::reply::ok) ++counts.served;
            if (reply.content.find(secret) != std::string::npos) ++counts.leaked;
        }
        stop = true;
        changer.join();
        return counts;
    }

    // Swaps the names `a` and `b` in one step; false where the file system
    // cannot.
    static bool exchange(const fs::path& a, const fs::path& b) {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    }
};

// A name that another process keeps switching between a file of the root
// and a link out of it, or a folder on the way that it keeps switching
// between a folder of the root and a link out of it: whatever a request
// meets, it never serves what the link leads to.
TEST_F(racing_files, link_swapped_in_after_the_check_is_not_followed) {
    const std::string secret(512, 's');
    ASSERT_TRUE(testing::write_file(directory_.path() / "secret-small.txt", secret));
    ASSERT_TRUE(testing::write_file(root() / "swapped.txt", "plain"));
    fs::create_symlink(directory_.path() / "secret-small.txt", root() / "swapped.lnk");
    ASSERT_TRUE(exchange(root() / "swapped.txt", root() / "swapped.lnk"));
    const race_counts files = race("/view/swapped.txt", secret, [&](bool) {
        exchange(root() / "swapped.txt", root() / "swapped.lnk");
    });
    EXPECT_EQ(files.leaked, 0) << "of " << files.served << " served";
    EXPECT_GT(files.served, 0);

    fs::create_directories(root() / "folder");
    fs::create_directories(directory_.path() / "outside");
    ASSERT_TRUE(testing::write_file(root() / "folder" / "data.txt", "plain"));
    ASSERT_TRUE(testing::write_file(directory_.path() / "outside" / "data.txt", secret));
    fs::create_symlink(directory_.path() / "outside", root() / "folder.lnk");
    ASSERT_TRUE(exchange(root() / "folder", root() / "folder.lnk"));
    const race_counts folders = race("/view/folder/data.txt", secret, [&](bool) {
        exchange(root() / "folder", root() / "folder.lnk");
    });
    EXPECT_EQ(folders.leaked, 0) << "of " << folders.served << " served";
    EXPECT_GT(folders.served, 0);
}

// A file that a writer keeps replacing by writing a copy and renaming it
// over the name is always there: every request is served, old or new.
TEST_F(racing_files, file_replaced_by_rename_is_always_served) {
    ASSERT_TRUE(testing::write_file(root() / "replaced.txt", "first"));
    const race_counts counts = race("/view/replaced.txt", "", [&](bool flip) {
        ASSERT_TRUE(testing::write_file(root() / "replaced.tmp", flip ? "second" : "first"));
        fs::rename(root() / "replaced.tmp", root() / "replaced.txt");
    });
    EXPECT_EQ(counts.served, counts.requests);
}

}  // namespace
}  // namespace kel::www

/*
 * Checks the Base64 text and the entry document by decoding them back to the original bytes, and
 * checks the status table code by code. The decoder here is written separately from the encoder,
 * so an error in one does not cancel out in the other. No test needs a node or a network.
 */
#include "httpd/www/entry_lookup.hpp"

#include "config/json/parser.hpp"
#include "httpd/www/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::www {
namespace {

// Standard Base64 decoding of `text`, line feeds skipped.
std::string base64_decode(const std::string& text) {
    // A character's position in this string is its six-bit value.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '\n' || c == '=') continue;
        // Expects only alphabet characters here; for another one, find gives npos, which would set
        // every bit.
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        // A full group of four characters releases its bytes when the count reaches 12, 10 and 8.
        // In a padded group the bits left over never reach 8 and are dropped, and older bits in
        // `bits` are masked away.
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

std::string bytes_of(std::size_t size) {
    std::string bytes;
    // The values run 11, 48, 85, 122, 159 and so on modulo 256, so from the fifth byte on the data
    // includes values above 127. As 37 is odd, no value repeats within 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    return bytes;
}

TEST(base64, lengths_padding_and_line_feeds) {
    struct case_t {
        std::size_t size;
        std::size_t characters;  // line feeds not counted
        std::vector<std::size_t> line_feeds;  // positions in the text
        const char* ending;
    };
    // The sizes cover each remainder of three and both sides of a full line. 54 bytes fill one
    // line exactly, so the feed sits at 72; for 108 the second line starts at 73 and its feed is
    // at 73 + 72 = 145.
    const case_t cases[] = {
        {0, 0, {}, ""},     {1, 4, {}, "=="},     {2, 4, {}, "="},
        {3, 4, {}, ""},     {54, 72, {72}, "\n"}, {55, 76, {72}, "=="},
        {108, 144, {72, 145}, "\n"},
    };
    for (const case_t& c : cases) {
        const std::string content = bytes_of(c.size);
        // Old text in the output shows that the encoder clears it first.
        std::string text = "stale";
        ASSERT_FALSE(base64_encode(reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), text));
        std::vector<std::size_t> line_feeds;
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
            line_feeds.push_back(at);
        }
        EXPECT_EQ(line_feeds, c.line_feeds) << c.size;
        EXPECT_EQ(text.size() - line_feeds.size(), c.characters) << c.size;
        const std::string ending = c.ending;
        // The min keeps the start from wrapping around when the text is shorter than the ending.
        // An empty ending matches any text, so those rows rely on the other checks.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), ending.size())), ending) << c.size;
        EXPECT_EQ(base64_decode(text), content) << c.size;
    }
    std::string high;
    // High bytes must enter the group without sign extension. The 24 bits split into 63, 63, 57
    // and 63, which are "/", "/", "5" and "/".
    ASSERT_FALSE(base64_encode(reinterpret_cast<const std::uint8_t*>("\xff\xfe\x7f"), 3, high));
    EXPECT_EQ(high, "//5/");
}

TEST(base64, null_input_is_refused) {
    std::string text = "stale";
    EXPECT_EQ(base64_encode(nullptr, 1, text), boost::system::errc::invalid_argument);
    EXPECT_TRUE(text.empty());
}

// The documents parse as JSON, with the Base64 line feeds escaped, and give
// the content back; the alias text is escaped as well.
TEST(entry_document, parses_and_decodes_back) {
    // 54 brings a line feed into the Base64 text, and 55 a line feed followed by a padded group.
    for (const std::size_t size : {0, 1, 2, 3, 54, 55}) {
        const std::string content = bytes_of(size);
        const std::string alias = "a\"<b>\n";
        const std::string text =
            entry_document(alias, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        ASSERT_FALSE(text.empty()) << size;
        // Safe inside a script as well: no raw line feed or angle bracket.
        EXPECT_EQ(text.find_first_of("<>"), std::string::npos) << text;
        json::value document;
        ASSERT_FALSE(json::parse(text, document)) << size << ": " << text;
        ASSERT_EQ(document.index(), json::value::object);
        const json::structure& members = document.get<json::structure>();
        ASSERT_NE(json::find_member(members, "alias"), nullptr);
        EXPECT_EQ(json::find_member(members, "alias")->get<std::string>(), alias);
        ASSERT_NE(json::find_member(members, "content"), nullptr);
        EXPECT_EQ(base64_decode(json::find_member(members, "content")->get<std::string>()), content) << size;
    }
    // The null pointer decides, not the size: a size of 0 with a real pointer passed above.
    EXPECT_TRUE(entry_document("a", nullptr, 0).empty());
}

TEST(entry_lookup, http_status_of_client_status) {
    // The codes are plain numbers, which ties the named constants of the table to their values.
    // The last three have no row and fall through to 500.
    const std::pair<kel_error_t, std::int32_t> cases[] = {
        {0, 200}, {5, 503}, {14, 503}, {15, 503}, {27, 503}, {8, 404}, {17, 501}, {10, 500}, {28, 500}, {-1, 500},
    };
    for (const auto& [client, http] : cases) EXPECT_EQ(status_of_client_code(client), http) << client;
}

}  // namespace
}  // namespace kel::www

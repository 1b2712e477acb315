/*
 * Compares the whole help text with a golden file byte for byte, and checks two wrapped
 * descriptions and the version line against literals, which need no file.
 */
#include "shell/help_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kel::sh {
namespace {

std::string read_golden(const std::string& name) {
    std::ifstream file(std::string(KEL_SHELL_TESTDATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(help_text, matches_the_golden_file) {
    const std::string golden = read_golden("help.txt");
    // A file that cannot be opened reads as an empty string, so a wrong test data path stops here
    // instead of showing up as a difference in the text.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden, help_text());
}

TEST(help_text, wraps_long_descriptions_with_the_same_indentation) {
    const std::string help = help_text();
    EXPECT_NE(std::string::npos,
              help.find("      creates a new entry. If the entry already exists, an error will\n"
                        "      be returned.\n"));
    EXPECT_NE(std::string::npos,
              help.find("      updates the entry. The entry will be created if it doesn't\n      exist.\n"));
}

TEST(version_line, names_the_library_version_and_build) {
    EXPECT_EQ("kelsh version 1.2.0 build abc 2026\n", version_line("1.2.0", "abc 2026"));
}

}  // namespace
}  // namespace kel::sh

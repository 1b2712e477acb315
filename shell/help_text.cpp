/*
 * Builds the `help` and `version` texts as whole strings and prints nothing itself. A fixed table
 * pairs each syntax with a description; help_text passes the entries in turn to a writer that
 * appends to the caller's string through a reference, then adds the notes to that same string.
 * Apart from the line breaks that wrapping puts in, the wording and order of the table reach the
 * output unchanged, so an edit to either must also be made in the golden file of the tests.
 */
#include "shell/help_text.hpp"

#include <cstddef>

namespace kel::sh {

namespace {

struct help_entry {
    const char* syntax;
    const char* description;
};

// Alphabetical by command, which is also the order of the output. The commands `help` and `hop`
// have no entry.
const help_entry help_entries[] = {
    {"cas alias new comparand", "atomically compares and swaps the entry."},
    {"exit", "exists the shell."},
    {"expires_at alias expiry", "sets the absolute expiry time of the entry"},
    {"expires_from_now alias delta", "sets the entry expiry time to seconds relative to now."},
    {"get alias", "returns the entry content"},
    {"get_expiry alias", "returns the entry's absolute expiry time."},
    {"get_update alias data", "atomically gets and updates the entry"},
    {"node_config host", "returns the node configuration as a JSON string."},
    {"node_status host", "returns the node status as a JSON string"},
    {"node_topology host", "returns the node topology as a JSON string."},
    {"prefix_get prefix", "returns the list of aliases matching the given prefix."},
    {"put alias data", "creates a new entry. If the entry already exists, an error will be returned."},
    {"remove alias", "removes the entry."},
    {"remove_all", "removes ALL entries on the WHOLE cluster (Dangerous!)."},
    {"remove_if alias data", "removes the entry in case of match."},
    {"stop_node host reason", "stops the node."},
    {"update alias data", "updates the entry. The entry will be created if it doesn't exist."},
    {"version", "displays the shell version."},
};

// Writes help entries into one text.
class help_writer {
public:
    explicit help_writer(std::string& text) : text_(text) {}

    void write(const help_entry& entry) {
        text_ += " - ";
        text_ += entry.syntax;
        text_ += ":\n";
        write_wrapped(entry.description);
        text_ += '\n';
    }

private:
    // Counts the description alone; the indentation comes on top of it.
    static constexpr std::size_t wrap_column = 64;

    // Breaks at the last space at or before the wrap column; a description
    // without one stays on one line however long.
    void write_wrapped(std::string description) {
        // The description of `put` has 76 characters. Its last space up to index 64 is at 63, so
        // the first line takes 63 characters and "be returned." is left for the second. Each pass
        // erases at least the space itself, so the loop ends.
        while (description.size() >= wrap_column) {
            const std::size_t space = description.rfind(' ', wrap_column);
            if (space == std::string::npos) break;
            write_line(description.substr(0, space));
            description.erase(0, space + 1);
        }
        write_line(description);
    }

    void write_line(const std::string& line) {
        text_ += indentation_;
        text_ += line;
        text_ += '\n';
    }

    const std::string indentation_ = "      ";
    std::string& text_;
};

}  // namespace

std::string help_text() {
    std::string text = "Available commands:\n\n";
    help_writer writer(text);
    for (const help_entry& entry : help_entries) writer.write(entry);
    text += "\nNotes:\n";
    text += "  expiry: absolute time in seconds from epoch\n";
    text += "    host: may be an IP address or a host name\n";
    text += "\n";
    return text;
}

std::string version_line(const char* version, const char* build) {
    // The first operand must be a std::string, because two character pointers cannot be added.
    return std::string("kelsh version ") + version + " build " + build + "\n";
}

}  // namespace kel::sh

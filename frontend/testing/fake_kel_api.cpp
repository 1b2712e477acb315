/*
 * Answers the client library's C calls from one process-wide script and notes what the caller
 * asked for, with no network behind it. A test sets fields through fake(), runs the code under
 * test, then compares the recorded call lines and the counters. Calls that return contents share
 * one helper, which copies the scripted bytes to the heap and enters the copy in a set; the
 * release call looks the pointer up there before deleting it. No lock guards this state, so calls
 * have to come from one thread at a time, and reset_fake() belongs between tests, once everything
 * handed out has come back.
 */
#include "frontend/testing/fake_kel_api.hpp"

#include "core/status_text.hpp"

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <set>

namespace kel::testing {

namespace {

// Built on first use, so it is ready whatever the order in which other translation units
// initialise their globals.
fake_api& state() {
    static fake_api instance;
    return instance;
}

// Addresses of the buffers not yet released. The set lives outside fake_api, so reset_fake()
// leaves it as it is: a buffer still alive across a reset would later be found here and take
// live_buffers from 0 to -1.
std::set<const void*>& handed_out() {
    static std::set<const void*> buffers;
    return buffers;
}

std::string text(const char* value) { return value == nullptr ? "(null)" : value; }

// The size decides, so zero bytes inside the content are kept. Null gives "(null)", while a
// non-null pointer with size 0 gives an empty field.
std::string bytes(const void* data, size_t size) {
    return data == nullptr ? "(null)" : std::string(static_cast<const char*>(data), size);
}

void record(std::vector<std::string> fields) {
    std::string call;
    // The separator goes in front of each field but the first: {"kel_put", "a", "xy", "0"} becomes
    // "kel_put|a|xy|0".
    for (const std::string& field : fields) call += (call.empty() ? "" : "|") + field;
    state().calls.push_back(call);
}

// Hands out a copy of `content` (plus a terminating zero when asked) if the
// script says so for this status.
kel_error_t answer_with_content(const void** data, size_t* size, bool zero_terminated = false) {
    *data = nullptr;
    *size = 0;
    fake_api& f = state();
    if (f.status == 0 || f.hand_out_on_failure) {
        // The reported length counts the terminating zero when one was asked for, and the
        // allocation has one more zeroed byte either way: "abc" gives length 4 in 5 bytes with the
        // zero, length 3 in 4 bytes without. Empty content therefore still hands out a non-null
        // buffer that has to be released.
        const size_t length = f.content.size() + (zero_terminated ? 1 : 0);
        char* copy = new char[length + 1]();
        std::memcpy(copy, f.content.data(), f.content.size());
        handed_out().insert(copy);
        ++f.live_buffers;
        *data = copy;
        *size = length;
    }
    return f.status;
}

std::string node_text(const kel_remote_node_t* node) {
    return text(node->address) + ":" + std::to_string(node->port) + ":" + std::to_string(node->error);
}

// The common body of the three node calls, told apart in the record by `name`. The length it
// reports includes the terminating zero, so content "{}" gives 3. The node is dereferenced and
// must not be null; its address may be, and is recorded as "(null)".
kel_error_t node_document(const char* name, const kel_remote_node_t* node, const char** content,
                          size_t* length) {
    record({name, node_text(node)});
    const void* data = nullptr;
    const kel_error_t status = answer_with_content(&data, length, true);
    *content = static_cast<const char*>(data);
    return status;
}

}  // namespace

fake_api& fake() { return state(); }

void reset_fake() { state() = fake_api(); }

}  // namespace kel::testing

using kel::testing::fake;

extern "C" {

const char* kel_version(void) { return "1.2.0"; }
const char* kel_build(void) { return "fake-build"; }

kel_error_t kel_uninitialize_api(void) {
    ++fake().uninitialized;
    return 0;
}

char* kel_error(kel_error_t code, char* message, size_t message_length) {
    if (message == nullptr || message_length == 0) return message;
    const std::string text = fake().error_message.empty() ? kel::api::error_text(code) : fake().error_message;
    // One byte is kept for the terminating zero: a buffer of 4 receives "abcdef" as "abc".
    const size_t length = std::min(text.size(), message_length - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
    // Set last, so that nothing called earlier in here can change the errno the caller reads.
    errno = fake().system_error;
    return message;
}

// A scripted failure leaves the caller's handle untouched and counts nothing. On success the
// handle is a heap int that serves only as a distinct address, which kel_close deletes.
kel_error_t kel_open(kel_handle_t* handle, kel_protocol_t protocol) {
    kel::testing::record({"kel_open", std::to_string(protocol)});
    if (fake().open_status != 0) return fake().open_status;
    *handle = reinterpret_cast<kel_handle_t>(new int(0));
    ++fake().open_handles;
    return 0;
}

// A null handle is recorded and answered with 0, but leaves open_handles alone.
kel_error_t kel_close(kel_handle_t handle) {
    kel::testing::record({"kel_close"});
    if (handle == nullptr) return 0;
    delete reinterpret_cast<int*>(handle);
    --fake().open_handles;
    return 0;
}

kel_error_t kel_connect(kel_handle_t, const char* host, unsigned short port) {
    kel::testing::record({"kel_connect", kel::testing::text(host), std::to_string(port)});
    return fake().connect_status;
}

// The variable argument is read as an int whatever the option, so the caller must pass an int or a
// type that promotes to one. The value enters `timeouts` for any option, even when the scripted
// status is a failure.
kel_error_t kel_set_option(kel_handle_t, kel_option_t option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const int value = va_arg(arguments, int);
    va_end(arguments);
    kel::testing::record({"kel_set_option", std::to_string(option), std::to_string(value)});
    fake().timeouts.push_back(value);
    return fake().set_option_status;
}

kel_error_t kel_stop_node(kel_handle_t, const kel_remote_node_t* node, const char* reason) {
    kel::testing::record({"kel_stop_node", kel::testing::node_text(node), kel::testing::text(reason)});
    return fake().status;
}

kel_error_t kel_put(kel_handle_t, const char* alias, const void* content, size_t length, time_t expiry) {
    kel::testing::record({"kel_put", alias, kel::testing::bytes(content, length), std::to_string(expiry)});
    return fake().status;
}

kel_error_t kel_update(kel_handle_t, const char* alias, const void* content, size_t length, time_t expiry) {
    kel::testing::record({"kel_update", alias, kel::testing::bytes(content, length), std::to_string(expiry)});
    return fake().status;
}

kel_error_t kel_get_buffer(kel_handle_t, const char* alias, const void** content, size_t* length) {
    kel::testing::record({"kel_get_buffer", alias});
    return kel::testing::answer_with_content(content, length);
}

kel_error_t kel_get_buffer_update(kel_handle_t, const char* alias, const void* content, size_t length,
                                  time_t expiry, const void** old_content, size_t* old_length) {
    kel::testing::record(
        {"kel_get_buffer_update", alias, kel::testing::bytes(content, length), std::to_string(expiry)});
    return kel::testing::answer_with_content(old_content, old_length);
}

kel_error_t kel_compare_and_swap(kel_handle_t, const char* alias, const void* new_content, size_t new_length,
                                 const void* comparand, size_t comparand_length, time_t expiry,
                                 const void** previous, size_t* previous_length) {
    kel::testing::record({"kel_compare_and_swap", alias, kel::testing::bytes(new_content, new_length),
                          kel::testing::bytes(comparand, comparand_length), std::to_string(expiry)});
    return kel::testing::answer_with_content(previous, previous_length);
}

kel_error_t kel_remove(kel_handle_t, const char* alias) {
    kel::testing::record({"kel_remove", alias});
    return fake().status;
}

kel_error_t kel_remove_if(kel_handle_t, const char* alias, const void* comparand, size_t length) {
    kel::testing::record({"kel_remove_if", alias, kel::testing::bytes(comparand, length)});
    return fake().status;
}

kel_error_t kel_expires_at(kel_handle_t, const char* alias, time_t expiry) {
    kel::testing::record({"kel_expires_at", alias, std::to_string(expiry)});
    return fake().status;
}

kel_error_t kel_expires_from_now(kel_handle_t, const char* alias, int64_t delta) {
    kel::testing::record({"kel_expires_from_now", alias, std::to_string(delta)});
    return fake().status;
}

// The scripted time is written even when the status reports a failure.
kel_error_t kel_get_expiry_time(kel_handle_t, const char* alias, time_t* expiry) {
    kel::testing::record({"kel_get_expiry_time", alias});
    *expiry = fake().expiry;
    return fake().status;
}

// Erasing from the set comes before the delete, so a second release of the same pointer finds
// nothing and live_buffers does not go down twice.
void kel_free_buffer(kel_handle_t handle, const void* buffer) {
    if (handle == nullptr || buffer == nullptr) return;
    // An unknown pointer is ignored, as the library does.
    if (kel::testing::handed_out().erase(buffer) == 0) return;
    delete[] static_cast<const char*>(buffer);
    --fake().live_buffers;
}

kel_error_t kel_remove_all(kel_handle_t) {
    kel::testing::record({"kel_remove_all"});
    return fake().status;
}

// Makes one allocation for each alias and one for the array, but counts them as a single live
// result. The outputs are cleared first, so a failure without hand_out_on_failure leaves null and
// 0.
kel_error_t kel_prefix_get(kel_handle_t, const char* prefix, const char*** results, size_t* count) {
    kel::testing::record({"kel_prefix_get", prefix});
    *results = nullptr;
    *count = 0;
    kel::testing::fake_api& f = fake();
    // Like the library, no array for no aliases: kel_free_results ignores a count of 0.
    if ((f.status != 0 && !f.hand_out_on_failure) || f.aliases.empty()) return f.status;
    auto** array = new const char*[f.aliases.size() + 1];
    for (size_t i = 0; i < f.aliases.size(); ++i) {
        char* alias = new char[f.aliases[i].size() + 1];
        std::memcpy(alias, f.aliases[i].c_str(), f.aliases[i].size() + 1);
        array[i] = alias;
    }
    ++f.live_results;
    *results = array;
    *count = f.aliases.size();
    return f.status;
}

// The count must be the one kel_prefix_get reported: a smaller one leaks the remaining strings, a
// larger one deletes pointers that were never set.
void kel_free_results(kel_handle_t, const char** results, size_t count) {
    if (results == nullptr || count == 0) return;
    for (size_t i = 0; i < count; ++i) delete[] results[i];
    delete[] results;
    --fake().live_results;
}

kel_error_t kel_node_config(kel_handle_t, const kel_remote_node_t* node, const char** content, size_t* length) {
    return kel::testing::node_document("kel_node_config", node, content, length);
}

kel_error_t kel_node_status(kel_handle_t, const kel_remote_node_t* node, const char** content, size_t* length) {
    return kel::testing::node_document("kel_node_status", node, content, length);
}

kel_error_t kel_node_topology(kel_handle_t, const kel_remote_node_t* node, const char** content,
                              size_t* length) {
    return kel::testing::node_document("kel_node_topology", node, content, length);
}

}  // extern "C"

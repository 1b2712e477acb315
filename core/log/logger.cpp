/*
 * Renders messages into heap records on the calling thread and drains them in batches to the
 * outputs. The queue holds raw pointers: a record belongs to the queue once pushed and to the
 * batch writer once popped, which deletes it after the last output has seen it.
 */
#include "core/log/logger.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>

namespace kel::log {

namespace {

std::int64_t microseconds_since_epoch() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

logger::~logger() {
    flush();
    log_packet* record = nullptr;
    while (queue_.try_pop(record)) delete record;
}

void logger::push_packet(log_level level, boost::format& message, std::uint32_t thread_id,
                         std::uint32_t process_id) {
    if (level < level_) return;
    std::unique_ptr<log_packet> record(new (std::nothrow) log_packet);
    if (!record) return;
    // Without this, a message with missing arguments would throw from str().
    message.exceptions(boost::io::no_error_bits);
    const std::string text = message.str();
    record->timestamp = microseconds_since_epoch();
    record->level = static_cast<std::int32_t>(level);
    record->thread_id = thread_id;
    record->process_id = process_id;
    record->size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), log_packet::max_text_size));
    text.copy(record->text, record->size);
    record->text[record->size] = '\0';
    queue_.push(record.release());
}

void logger::flush() {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    while (!write_batch()) {
    }
}

void logger::add_output(output destination) {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    outputs_.push_back(std::move(destination));
    // Published after the element is built; the release pairs with the writer's acquire, so a
    // counted output is complete.
    ready_outputs_.store(outputs_.size(), std::memory_order_release);
}

bool logger::write_batch() {
    log_packet* records[max_batch_size];
    std::size_t count = 0;
    while (count < max_batch_size && queue_.try_pop(records[count])) ++count;

    if (count > 0) {
        const packet_batch batch{records, count};
        const std::size_t outputs = ready_outputs_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < outputs; ++i) log::write_batch(outputs_[i], batch);
    }

    for (std::size_t i = 0; i < count; ++i) delete records[i];
    // A full batch may have left records behind, so exactly 1000 queued records take a second,
    // empty round to finish.
    return count < max_batch_size;
}

}  // namespace kel::log

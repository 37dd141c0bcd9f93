/*
 * Formats each record with the sink's formatter, writes it to the stream and flushes after every
 * line, so console output is not held in the buffer.
 */
#include "logging/ConsoleSink.h"

namespace audrel {

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void ConsoleSink::flush_() {
    std::fflush(out_);
}

}  // namespace audrel

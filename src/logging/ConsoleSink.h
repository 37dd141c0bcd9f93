#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>

namespace audrel {

// The console destination: each line goes to `out` (standard output in the library) in one write.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit ConsoleSink(std::FILE* out) : out_(out) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    std::FILE* out_;
};

}  // namespace audrel

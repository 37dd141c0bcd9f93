/*
 * Builds the line formatter that destinations use: spdlog's pattern formatter in local time, with
 * a custom '*' flag. The flag writes the BackendLevel name carried in each record's level field,
 * so lines show the back end's level names rather than spdlog's.
 */
#include "logging/LineFormatter.h"

#include <spdlog/pattern_formatter.h>

#include <array>

namespace audrel {
namespace {

// spdlog's own level names are compiled into the library, so the name comes from a flag of our own.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto name = levelName(fromSpdlog(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

}  // namespace

std::string_view levelName(BackendLevel level) {
    static constexpr std::array<std::string_view, 10> names{
        "Verbose", "Debug", "Info", "Notice", "Warning", "Error", "Severe", "Alert", "Emergency", "None"};
    // An out-of-range value gives an empty name instead of reading past the table: value 9 gives
    // "None", value 10 gives "".
    const auto index = static_cast<std::size_t>(level);
    return index < names.size() ? names[index] : std::string_view{};
}

std::unique_ptr<spdlog::formatter> makeLineFormatter() {
    // The second argument is the line ending appended to every formatted line.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // The flag is registered before set_pattern compiles the pattern, so that "%*" resolves to it.
    formatter->add_flag<LevelNameFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e [%*] > %v");
    return formatter;
}

}  // namespace audrel

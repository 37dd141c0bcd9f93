/*
 * Converts the two tag enumerations to and from their raw texts. The arrays are in enum order, so
 * an enumerator's underlying value is its index in the array.
 */
#include "logging/NuvraLog.h"

#include <array>

namespace audrel {
namespace {

constexpr std::array<std::string_view, 3> logTypeTexts{"info", "warning", "error"};
constexpr std::array<std::string_view, 7> processTexts{
    "Executable", "SystemAudioCapture", "MicrophoneAudioCapture", "UnixSocket",
    "NamedPipe",  "AudioDeviceManager", "AudioProcessing"};

template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<std::string_view, N>& texts, std::string_view raw) {
    // A linear search in which the first exact match wins. Any other text, including one that
    // differs only in case, gives nullopt.
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view NuvraLog::rawValue(LogType type) {
    // at() throws std::out_of_range for a value beyond the table rather than reading past it.
    return logTypeTexts.at(static_cast<std::size_t>(type));
}

std::optional<NuvraLog::LogType> NuvraLog::logType(std::string_view raw) {
    return fromRaw<LogType>(logTypeTexts, raw);
}

std::string_view NuvraLog::rawValue(NuvraProcess process) {
    return processTexts.at(static_cast<std::size_t>(process));
}

std::optional<NuvraLog::NuvraProcess> NuvraLog::process(std::string_view raw) {
    return fromRaw<NuvraProcess>(processTexts, raw);
}

}  // namespace audrel

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace audrel {

// Scopes the two tag enumerations of log lines.
struct NuvraLog {
    // Chooses the console threshold; not the level of a line.
    enum class LogType : std::uint8_t { info, warning, error };
    // The tag of every line and the process text of events sent to the host.
    enum class NuvraProcess : std::uint8_t {
        executable,
        systemAudioCapture,
        microphoneAudioCapture,
        unixSocket,
        namedPipe,
        audioDeviceManager,
        audioProcessing
    };

    static std::string_view rawValue(LogType);
    // Exactly the raw texts, case-sensitive.
    static std::optional<LogType> logType(std::string_view raw);
    static std::string_view rawValue(NuvraProcess);
    static std::optional<NuvraProcess> process(std::string_view raw);
};

}  // namespace audrel

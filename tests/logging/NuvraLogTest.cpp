/*
 * Checks that each log type and each process maps to exactly one raw text and back through
 * rawValue, logType and process. Parsing matches case exactly, giving an empty result for any
 * other spelling, a leading space or the empty string.
 */
#include "logging/NuvraLog.h"

#include <gtest/gtest.h>

namespace audrel {
namespace {

TEST(NuvraLogTest, LogTypesRoundTripThroughTheirExactRawTexts) {
    using T = NuvraLog::LogType;
    for (auto [type, raw] :
         {std::pair{T::info, "info"}, std::pair{T::warning, "warning"}, std::pair{T::error, "error"}}) {
        EXPECT_EQ(NuvraLog::rawValue(type), raw);
        EXPECT_EQ(NuvraLog::logType(raw), type);
    }
}

TEST(NuvraLogTest, ProcessesRoundTripThroughTheirExactRawTexts) {
    using P = NuvraLog::NuvraProcess;
    const std::pair<P, const char*> cases[] = {{P::executable, "Executable"},
                                               {P::systemAudioCapture, "SystemAudioCapture"},
                                               {P::microphoneAudioCapture, "MicrophoneAudioCapture"},
                                               {P::unixSocket, "UnixSocket"},
                                               {P::namedPipe, "NamedPipe"},
                                               {P::audioDeviceManager, "AudioDeviceManager"},
                                               {P::audioProcessing, "AudioProcessing"}};
    for (auto [process, raw] : cases) {
        EXPECT_EQ(NuvraLog::rawValue(process), raw);
        EXPECT_EQ(NuvraLog::process(raw), process);
    }
}

// Each spelling differs from a valid raw text only by case or a leading space, or is empty.
TEST(NuvraLogTest, RawTextsAreCaseSensitive) {
    for (const char* raw : {"Info", "INFO", "Warning", " info", ""})
        EXPECT_FALSE(NuvraLog::logType(raw)) << raw;
    for (const char* raw : {"executable", "Info", "EXECUTABLE", "unixsocket", ""}) {
        EXPECT_FALSE(NuvraLog::process(raw)) << raw;
    }
}

}  // namespace
}  // namespace audrel

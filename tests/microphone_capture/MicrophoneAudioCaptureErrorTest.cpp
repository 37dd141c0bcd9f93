/*
 * Checks that each capture error case has its own raw string and message, and that the raw string
 * parses back to the same case. fromRawValue matches only the exact, case-sensitive case name and
 * returns nullopt for anything else, including the empty string. The last test checks that an
 * event built from a case carries its message, raw value as key and error level, with an optional
 * detail appended.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "microphone_capture/MicrophoneAudioCaptureError.h"

using audrel::MicrophoneAudioCaptureError;
using Case = MicrophoneAudioCaptureError::Case;

TEST(MicrophoneAudioCaptureErrorTest, RawValuesAreTheCaseNamesAndParseOnlyExactly) {
    EXPECT_EQ(MicrophoneAudioCaptureError::fromRawValue("accessDenied"), MicrophoneAudioCaptureError(Case::accessDenied));
    EXPECT_EQ(MicrophoneAudioCaptureError::fromRawValue("AccessDenied"), std::nullopt);
    EXPECT_EQ(MicrophoneAudioCaptureError::fromRawValue(""), std::nullopt);
    // The loop assumes the cases are numbered from 0 without gaps and that sessionRuntimeFailed is
    // the last one, and checks the round trip for each of them.
    for (int i = 0; i <= static_cast<int>(Case::sessionRuntimeFailed); ++i) {
        const MicrophoneAudioCaptureError error(static_cast<Case>(i));
        EXPECT_EQ(MicrophoneAudioCaptureError::fromRawValue(error.rawValue()), error);
    }
}

TEST(MicrophoneAudioCaptureErrorTest, EveryCaseHasItsOwnRawValueAndMessage) {
    struct Texts {
        Case kind;
        const char* raw;
        const char* message;
    };
    // The table lists every case with its expected raw value and message, and each row is checked
    // in both directions.
    const Texts cases[] = {
        {Case::configurationFailed, "configurationFailed", "Error while configuring microphone audio input"},
        {Case::accessDenied, "accessDenied", "Access to microphone has not been granted by the user"},
        {Case::alreadyRunning, "alreadyRunning", "Capture session is already running"},
        {Case::notRunning, "notRunning", "Capture session is not running"},
        {Case::noDevicesFound, "noDevicesFound", "No audio capture devices found or available"},
        {Case::captureDeviceNotSet, "captureDeviceNotSet", "Capture device could not be set"},
        {Case::audioInputNotInitialized, "audioInputNotInitialized", "Audio input could not be initialized"},
        {Case::invalidInput, "invalidInput", "Audio capture input is not valid"},
        {Case::invalidOutput, "invalidOutput", "Audio capture output is not valid"},
        {Case::sessionRuntimeFailed, "sessionRuntimeFailed", "Runtime error during microphone audio capture"},
    };
    // Inserting kind converts each Case into an error value. A final size of 10 shows that no two
    // of the ten cases compare equal or collapse in the set.
    std::unordered_set<MicrophoneAudioCaptureError> distinct;
    for (const auto& [kind, raw, message] : cases) {
        const MicrophoneAudioCaptureError error(kind);
        EXPECT_EQ(error.rawValue(), raw);
        EXPECT_EQ(error.message(), message) << raw;
        EXPECT_EQ(MicrophoneAudioCaptureError::fromRawValue(raw), error) << raw;
        distinct.insert(kind);
    }
    EXPECT_EQ(distinct.size(), 10u);
}

TEST(MicrophoneAudioCaptureErrorTest, TheEventCarriesMessageRawValueKeyAndErrorLevel) {
    const auto plain = audrel::nuvraAudioEvent(Case::invalidInput);
    EXPECT_EQ(plain.message, "Audio capture input is not valid");
    EXPECT_EQ(plain.key, "invalidInput");
    EXPECT_EQ(plain.level, audrel::NuvraAudioEventLevel::error);
    // A detail argument is appended to the message after a colon and a space.
    EXPECT_EQ(audrel::nuvraAudioEvent(Case::invalidInput, "x").message, "Audio capture input is not valid: x");
}

#include <gtest/gtest.h>

#include <type_traits>

#include "capturing/system_audio/SCKAudioCapture.h"

using namespace audrel;

namespace {

TEST(SCKAudioCaptureOutputType, PrintsScreenAudioAndCustomForAnyOtherValue) {
    EXPECT_EQ(description(SCStreamOutputType::screen), "screen");
    EXPECT_EQ(description(SCStreamOutputType::audio), "audio");
    EXPECT_EQ(description(static_cast<SCStreamOutputType>(2)), "custom");
    EXPECT_EQ(description(static_cast<SCStreamOutputType>(-1)), "custom");
}

TEST(SCKAudioCaptureType, IsASystemAudioSourceWithItsOwnErrorType) {
    static_assert(std::is_base_of_v<SystemAudioCapture, SCKAudioCapture>);
    static_assert(std::is_same_v<SCKAudioCapture::SystemAudioCaptureError, SystemAudioCaptureError>);
    SCKAudioCapture source;
    EXPECT_FALSE(source.isRunning());
}

}  // namespace

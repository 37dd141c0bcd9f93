#pragma once

#include "platform/pulse/PulseConnection.h"
#include "platform/screen/ScreenCapture.h"

namespace audrel::platform::pulse {

// Screen capture as far as an audio client can offer it. The snapshot lists one display standing for
// the session's screen (its size unknown: 0 x 0) and no applications: a monitor records the sink's
// whole mix, so leaving applications out could not be honoured anyway. A stream's audio output records
// the monitor of the default sink at the configured rate and channel count, moving to the new default's
// monitor when the default sink changes; its picture is never read:
// screen samples are blank frames of the configured size at the configured frame interval. There is no
// consent gate, so the content query never fails with userDeclined.
class PulseScreen final : public screen::ScreenCaptureSystem {
public:
    explicit PulseScreen(PulseConnection& connection) : connection_(connection) {}

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             screen::ShareableContentCompletion completion) override;
    std::shared_ptr<screen::Stream> makeStream(screen::ContentFilter filter, screen::StreamConfiguration configuration,
                                               std::weak_ptr<screen::StreamDelegate> delegate) override;

private:
    PulseConnection& connection_;
};

}  // namespace audrel::platform::pulse

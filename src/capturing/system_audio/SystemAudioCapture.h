#pragma once

#include "microphone_capture/AudioCapture.h"

namespace audrel {

// Marker for the system-audio sources: the engine tells them from the microphone source by this type.
class SystemAudioCapture : public AudioCapture {
  public:
    ~SystemAudioCapture() override;
};

}  // namespace audrel

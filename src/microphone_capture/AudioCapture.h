#pragma once

#include "audio_processing/AudioBuffer.h"
#include "audio_processing/NuvraAudioEvent.h"
#include "platform/core/Subject.h"

namespace audrel {

// What the orchestrator drives every capture source through.
//
// Both streams exist for the source's whole life, so a subscription may be made before the first start
// and kept across stops and starts. Blocks (always 512 samples) are sent on the source's own delivery
// thread; a subscriber that needs another thread hops itself.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    virtual const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const = 0;
    virtual const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const = 0;
    // Current state; readable from any thread without waiting.
    virtual bool isRunning() const = 0;
    // Both block until done and throw the source's own error (already running / not running, or a
    // platform failure). Call them from a background task, never from the host's thread.
    virtual void startCapturing() = 0;
    virtual void stopCapturing() = 0;
    // Not running now, but set to start again by itself (a restart under way, or a return after its device
    // or server failed) unless its owner stops it: an owner's stop must still reach it. Read it after
    // isRunning(): a source that goes down in between shows one or the other.
    virtual bool awaitsRestart() const { return false; }
};

}  // namespace audrel

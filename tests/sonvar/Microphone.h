#pragma once

#include <vector>

#include "microphone_capture/MicrophoneAudioCapture.h"
#include "platform/core/DispatchQueue.h"
#include "platform/sim/SimMachine.h"

namespace audrel::testing {

// The simulated machine's microphone, as the engine's real microphone source captures it: one input
// device "test-mic", the default input, with access granted unless the test denies it.
class SimulatedMicrophone {
  public:
    static constexpr const char* kUid = "test-mic";

    SimulatedMicrophone() : machine_(platform::sim::useSimulatedMachine()) {
        machine_.reset();
        machine_.connect({kUid, "Test Microphone", {1}, {}});
        platform::DispatchQueue::main().sync([] {});  // the connection notice goes to nobody
    }
    ~SimulatedMicrophone() { machine_.reset(); }

    void denyAccess() { machine_.setAuthorizationStatus(platform::capture::AuthorizationStatus::denied); }

    // One platform buffer of exactly one block (512 samples at 48000 Hz mono).
    void deliverBlock() {
        const std::vector<float> samples(512, 0.25f);
        machine_.pushSamples<float>(kUid, samples);
    }

    platform::sim::SimMachine& machine() { return machine_; }

  private:
    platform::sim::SimMachine& machine_;
};

}  // namespace audrel::testing

#pragma once

#include <nlohmann/json_fwd.hpp>

#include "state/AudioCaptureStateType.h"
#include "state/State.h"

namespace audrel {

// How both capture channels stand. A plain value: whoever shares one across threads takes a copy
// under its own lock before encoding it.
struct SonvarState {
    State<AudioCaptureStateType> systemAudioCaptureState{AudioCaptureStateType::idle};
    State<AudioCaptureStateType> microphoneCaptureState{AudioCaptureStateType::idle};

    friend bool operator==(const SonvarState&, const SonvarState&) = default;
};

void to_json(nlohmann::json& json, const SonvarState& state);
// Every key is required; throws otherwise.
void from_json(const nlohmann::json& json, SonvarState& state);

}  // namespace audrel

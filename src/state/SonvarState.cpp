/*
 * Converts SonvarState to and from a JSON object that holds one nested State record per capture
 * channel, keyed by the channel's field name.
 */
#include "state/SonvarState.h"

namespace audrel {

void to_json(nlohmann::json& json, const SonvarState& state) {
    json = {{"systemAudioCaptureState", state.systemAudioCaptureState},
            {"microphoneCaptureState", state.microphoneCaptureState}};
}

void from_json(const nlohmann::json& json, SonvarState& state) {
    using ChannelState = State<AudioCaptureStateType>;
    // Builds a whole new value because State has no default constructor. A missing key makes
    // json.at throw before the assignment, leaving state unchanged.
    state = SonvarState{json.at("systemAudioCaptureState").get<ChannelState>(),
                        json.at("microphoneCaptureState").get<ChannelState>()};
}

}  // namespace audrel

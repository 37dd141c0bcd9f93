#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "audrel/MacSonvarCpp.h"

// Starts both channels of `sonvar` and waits (at most 10 s) for the answer; the whole-process programs
// share it so that each starts capture as a host would.
inline bool startCapture(MacSonvarCpp& sonvar,
                         SystemAudioCaptureMethodCpp method = SystemAudioCaptureMethodCpp::CoreAudioTap) {
    auto started = std::make_shared<std::promise<bool>>();
    sonvar.startCapture(method, [started](bool ok) { started->set_value(ok); });
    auto result = started->get_future();
    return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
}

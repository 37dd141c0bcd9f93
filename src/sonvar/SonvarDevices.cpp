/*
 * Encodes the audio device manager's input devices as UTF-8 JSON and sends the text to the
 * device-list writer, sending nothing when the encoder returns no text.
 */
#include "extensions/EncodeToJsonString.h"
#include "sonvar/Sonvar.h"

namespace audrel {

std::optional<std::string> Sonvar::getDeviceList() const {
    return encodeToJsonString(audioDeviceManager_.audioInputDevices(), TextEncoding::utf8);
}

void Sonvar::sendDeviceList() {
    if (const auto message = getDeviceList()) deviceListWriter_->sendMessage(*message);
}

}  // namespace audrel

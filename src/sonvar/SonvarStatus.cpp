/*
 * Encodes the current state() as UTF-8 JSON and passes it to the status writer; an empty encoder
 * result sends nothing.
 */
#include "extensions/EncodeToJsonString.h"
#include "sonvar/Sonvar.h"

namespace audrel {

std::optional<std::string> Sonvar::getStatusMessage() const {
    return encodeToJsonString(state(), TextEncoding::utf8);
}

void Sonvar::sendStatus() {
    if (const auto message = getStatusMessage()) statusWriter_->sendMessage(*message);
}

}  // namespace audrel

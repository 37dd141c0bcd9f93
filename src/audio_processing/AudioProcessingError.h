/*
 * Defines the error the PCM helpers throw or report. Its three cases are made only through the
 * static factories, which reach the private constructor with braced returns; each error fixes its
 * message when made. what() returns that message, and equality compares case and payload only.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace audrel {

// Failure of the PCM helpers.
class AudioProcessingError : public std::exception {
public:
    enum class Case { noAudioSamples, reformatFailed, noSampleBufferDescription };

    static AudioProcessingError noAudioSamples(std::optional<std::string> bufferInfo) {
        return {Case::noAudioSamples, std::move(bufferInfo)};
    }
    static AudioProcessingError reformatFailed(std::string reason) {
        return {Case::reformatFailed, std::move(reason)};
    }
    static AudioProcessingError noSampleBufferDescription() { return {Case::noSampleBufferDescription, {}}; }

    Case kind() const { return case_; }
    const std::optional<std::string>& payload() const { return payload_; }
    const std::string& message() const { return message_; }
    // The case name with its payload, e.g. noAudioSamples(bufferInfo: nil) or reformatFailed("x").
    std::string key() const;
    const char* what() const noexcept override { return message_.c_str(); }

    // message_ is derived from case and payload alone, so leaving it out of the comparison changes
    // no result.
    bool operator==(const AudioProcessingError& other) const {
        return case_ == other.case_ && payload_ == other.payload_;
    }

private:
    AudioProcessingError(Case c, std::optional<std::string> payload);

    Case case_;
    std::optional<std::string> payload_;
    std::string message_;
};

}  // namespace audrel

#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "extensions/ValidUtf8.h"

namespace audrel {

// The state of one channel and the outcome of its last change; a plain value, copied on assignment.
// A failure text that is not valid UTF-8 is stored with its invalid sequences replaced by U+FFFD, so
// the record can always be written as JSON.
template <typename T>
struct State {
    T status;
    bool hasError = false;
    std::string errorMessage;

    explicit State(T state, bool hasError = false, std::string errorMessage = {})
        : status(std::move(state)), hasError(hasError), errorMessage(validUtf8(std::move(errorMessage))) {}

    // Every update rewrites both error fields, so a plain status change clears an earlier failure;
    // an absent `state` keeps the status.
    void update(std::optional<T> state, bool hasError = false, std::string errorMessage = {}) {
        if (state) status = std::move(*state);
        this->hasError = hasError;
        this->errorMessage = validUtf8(std::move(errorMessage));
    }

    friend bool operator==(const State&, const State&) = default;
};

}  // namespace audrel

// State has no default constructor, so reading goes through a serializer that returns the value.
template <typename T>
struct nlohmann::adl_serializer<audrel::State<T>> {
    static void to_json(json& json, const audrel::State<T>& state) {
        json = {{"status", state.status}, {"hasError", state.hasError}, {"errorMessage", state.errorMessage}};
    }
    // Every key is required.
    static audrel::State<T> from_json(const json& json) {
        return audrel::State<T>(json.at("status").template get<T>(), json.at("hasError").template get<bool>(),
                                json.at("errorMessage").template get<std::string>());
    }
};

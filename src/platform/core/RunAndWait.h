#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <variant>

#include "platform/core/Executor.h"

namespace audrel::platform {

// Runs `work` on the shared background executor and waits for it. Errors of the listed types come back
// as values and are thrown afresh on the caller's thread, so that no exception object is shared between
// the two threads; any other error is rethrown as it is.
template <class... KnownErrors>
void runAndWait(std::function<void()> work) {
    using Outcome = std::variant<std::monostate, KnownErrors..., std::exception_ptr>;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    runTask([work = std::move(work), done]() mutable {
        Outcome outcome;
        try {
            work();
        } catch (...) {
            // The first listed type that matches is kept as a copy of its own.
            const bool known = ([&] {
                try {
                    throw;
                } catch (const KnownErrors& e) {
                    outcome.template emplace<KnownErrors>(e);
                    return true;
                } catch (...) {
                    return false;
                }
            }() || ...);
            if (!known) outcome = std::current_exception();
        }
        // Whatever the work holds is released before the caller goes on.
        work = nullptr;
        done->set_value(std::move(outcome));
    });
    Outcome outcome = future.get();
    if (auto* e = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*e);
    std::visit(
        [](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (!std::is_same_v<T, std::monostate> && !std::is_same_v<T, std::exception_ptr>) throw value;
        },
        outcome);
}

}  // namespace audrel::platform

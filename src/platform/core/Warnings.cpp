/*
 * Keeps one process-wide sink behind a mutex; warn() copies the shared pointer under the lock and
 * calls the sink outside it, so a sink replaced meanwhile stays alive for a call in progress and a
 * slow sink does not hold up other threads.
 */
#include "platform/core/Warnings.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace audrel::platform {

namespace {

struct Sink {
    std::mutex mutex;
    std::shared_ptr<const WarningSink> sink;
};

Sink& current() {
    static auto* s = new Sink();  // never destroyed: threads may warn while the process exits
    return *s;
}

}  // namespace

void setWarningSink(WarningSink sink) {
    // An empty function is stored as null, which sends warnings back to standard error.
    auto next = sink ? std::make_shared<const WarningSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(current().mutex);
    current().sink = std::move(next);
}

void warn(const std::string& text) {
    std::shared_ptr<const WarningSink> sink;
    {
        std::lock_guard lock(current().mutex);
        sink = current().sink;
    }
    if (sink) {
        (*sink)(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace audrel::platform

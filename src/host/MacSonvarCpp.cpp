/*
 * Exposes a MacSonvar facade to C++ hosts through a pimpl. Each public method forwards to Impl,
 * which converts the host's types into the facade's forms: the capture method becomes an integer,
 * the console level becomes text, and byte strings are cut at their first NUL and dropped unless
 * they are valid UTF-8. Delegate calls go through a CppMacSonvarDelegate adapter that the facade
 * is given as a shared pointer. The host's raw delegate pointer is set on that adapter, never on
 * the facade.
 */
#include "audrel/MacSonvarCpp.h"

#include <utf8.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "audrel/MacSonvar.h"
#include "host/CppMacSonvarDelegate.h"

namespace {

// The host's bytes up to the first NUL, when they are valid UTF-8.
std::optional<std::string> utf8TextUpToNul(const std::string& bytes) {
    // Without a NUL, find returns end() and the whole string is kept; "ab\0cd" yields "ab".
    const auto end = std::find(bytes.begin(), bytes.end(), '\0');
    if (!utf8::is_valid(bytes.begin(), end)) return std::nullopt;
    return std::string(bytes.begin(), end);
}

// A value matched by no case falls out of the switch and, like None, maps to "none".
std::string consoleLogLevelText(ConsoleLogLevel level) {
    switch (level) {
        case ConsoleLogLevel::All: return "all";
        case ConsoleLogLevel::Info: return "info";
        case ConsoleLogLevel::Warning: return "warning";
        case ConsoleLogLevel::Error: return "error";
        case ConsoleLogLevel::None: break;
    }
    return "none";
}

}  // namespace

class MacSonvarCpp::Impl {
public:
    Impl() : facade_(std::make_unique<MacSonvar>()), adapter_(std::make_shared<audrel::CppMacSonvarDelegate>()) {}

    ~Impl() {
        // The host may destroy its delegate once we return: no callback may still be running in it.
        adapter_->setCppDelegate(nullptr);
        // The facade is released before this object drops its own reference to the adapter.
        facade_.reset();
        adapter_.reset();
    }

    void setDelegate(MacSonvarCppDelegate* delegate) {
        adapter_->setCppDelegate(delegate);
        // The facade is given the same adapter on every call; only the host pointer inside it
        // changes.
        facade_->setDelegate(adapter_);
    }

    void startCapture(SystemAudioCaptureMethodCpp method, std::function<void(bool)> completion) {
        // The host's enum reaches the facade as its integer value.
        facade_->startCapture(static_cast<std::int64_t>(method), std::move(completion));
    }

    void stopCapture(std::function<void(bool)> completion) { facade_->stopCapture(std::move(completion)); }

    void getDevices() { facade_->getDevices(); }

    void getStatus() { facade_->getStatus(); }

    void setLogPath(const std::string& path) {
        // Invalid text makes no call to the facade, so the earlier log path stays.
        if (auto text = utf8TextUpToNul(path)) facade_->setLogPath(*text);
    }

    void setSentryUser(const std::string& userId, const std::string& email) {
        const auto user = utf8TextUpToNul(userId);
        // An invalid user id sets nothing; an invalid email alone becomes an empty email.
        if (!user) return;
        facade_->setupSentryUser(*user, utf8TextUpToNul(email).value_or(std::string()));
    }

    void setConsoleLogLevel(ConsoleLogLevel level) { facade_->setConsoleLogLevel(consoleLogLevelText(level)); }

private:
    std::unique_ptr<MacSonvar> facade_;
    std::shared_ptr<audrel::CppMacSonvarDelegate> adapter_;
};

MacSonvarCpp::MacSonvarCpp() : impl(std::make_unique<Impl>()) {}

MacSonvarCpp::~MacSonvarCpp() = default;

void MacSonvarCpp::setDelegate(MacSonvarCppDelegate* delegate) { impl->setDelegate(delegate); }

void MacSonvarCpp::startCapture(SystemAudioCaptureMethodCpp method, std::function<void(bool)> completion) {
    impl->startCapture(method, std::move(completion));
}

void MacSonvarCpp::stopCapture(std::function<void(bool)> completion) { impl->stopCapture(std::move(completion)); }

void MacSonvarCpp::getDevices() { impl->getDevices(); }

void MacSonvarCpp::getStatus() { impl->getStatus(); }

void MacSonvarCpp::setLogPath(const std::string& path) { impl->setLogPath(path); }

void MacSonvarCpp::setSentryUser(const std::string& userId, const std::string& email) {
    impl->setSentryUser(userId, email);
}

void MacSonvarCpp::setConsoleLogLevel(ConsoleLogLevel level) { impl->setConsoleLogLevel(level); }

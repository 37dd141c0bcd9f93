#pragma once

#include <functional>
#include <string>

namespace audrel::platform {

// Where the platform's own warnings go (the library's log installs itself when it is made); standard
// error until then. Any thread; the sink must not call back into the platform.
using WarningSink = std::function<void(const std::string& text)>;
void setWarningSink(WarningSink sink);
void warn(const std::string& text);

}  // namespace audrel::platform

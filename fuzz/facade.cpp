// The C++ facade's text and level arguments: any bytes as log folder and crash-reporting user, any
// number as console level. Valid UTF-8 reaches the engine (up to the first NUL), anything else changes
// nothing, and no input crashes. Runs on the simulated machine; every log folder lies inside a
// temporary directory of the run.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <utf8.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "audrel/MacSonvarCpp.h"
#include "platform/Platform.h"
#include "sonvar/Sonvar.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "facade: %s\n", what);
    std::abort();
}

std::string root;

// Any bytes as one name inside the run's directory: no separator, so nothing outside it is touched.
std::string folderFrom(std::string name) {
    for (auto& c : name)
        if (c == '/') c = '_';
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "d" + name;
    return root + "/" + name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    audrel::platform::selectBackend(audrel::platform::BackendKind::sim);
    std::string pattern = (std::filesystem::temp_directory_path() / "audrel-fuzz-facade-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("no temporary directory");
    root = pattern;
    std::filesystem::create_directory(root + "/logs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto* facade = new MacSonvarCpp();  // lives until exit, like the engine behind it
    auto& engine = audrel::Sonvar::instance();
    FuzzedDataProvider in(data, size);
    const auto level = in.ConsumeIntegral<std::int32_t>();
    const bool existing = in.ConsumeBool();
    const std::string user = in.ConsumeRandomLengthString(256);
    const std::string email = in.ConsumeRandomLengthString(256);
    // An existing folder, with or without bytes after a NUL, or a folder named by the input.
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const std::string path = existing ? root + "/logs" + (rest.empty() ? rest : std::string(1, '\0') + rest)
                                      : folderFrom(rest);

    facade->setConsoleLogLevel(static_cast<ConsoleLogLevel>(level));
    using Level = audrel::Sonvar::ConsoleLogLevel;
    const Level expected = level == 1 ? Level::all : level == 2 ? Level::info : level == 3 ? Level::warning
                                       : level == 4 ? Level::error : Level::none;
    if (engine.consoleLogLevel() != expected) fail("console level not mapped as documented");
    facade->setConsoleLogLevel(ConsoleLogLevel::None);  // keep the run's output quiet

    facade->setSentryUser(user, email);

    const auto before = engine.logPath();
    facade->setLogPath(path);
    const std::string upToNul = path.substr(0, path.find('\0'));
    const bool valid = utf8::is_valid(upToNul.begin(), upToNul.end());
    if (valid && engine.logPath() != upToNul) fail("a valid UTF-8 path did not reach the engine");
    if (!valid && engine.logPath() != before) fail("a path that is not UTF-8 changed the log folder");
    return 0;
}

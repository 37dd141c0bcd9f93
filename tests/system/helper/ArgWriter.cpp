// Test helper: writes every argument after the first, each followed by a NUL byte, to the file named by
// the first argument, then exits with status 7 (or is killed by SIGTERM when the first argument is
// "--terminate"). Lets a test see exactly which words a launched tool received.
#include <csignal>
#include <fstream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string_view(argv[1]) == "--terminate") std::raise(SIGTERM);
    std::ofstream out(argv[1], std::ios::binary);
    for (int i = 2; i < argc; ++i) out << argv[i] << '\0';
    return 7;
}

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/CallStack.h"

using audrel::platform::callStackSymbols;
using audrel::platform::elfFunctionNames;

namespace {

// Internal linkage: the dynamic symbol table does not name it, only the program's own symbol table does.
[[gnu::noinline]] std::vector<std::string> stackInsideAHiddenFunction() {
    auto stack = callStackSymbols();
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump that would leave no frame here
    return stack;
}

// An address inside the hidden function (one byte in, as a return address would be) as the symbol table gives
// it: less the program's load bias.
std::uintptr_t hiddenFunctionAddress() {
    Dl_info info{};
    link_map* program = nullptr;
    auto* function = reinterpret_cast<void*>(&stackInsideAHiddenFunction);
    if (::dladdr1(function, &info, reinterpret_cast<void**>(&program), RTLD_DL_LINKMAP) == 0 || program == nullptr)
        return 0;
    return reinterpret_cast<std::uintptr_t>(function) + 1 - program->l_addr;
}

std::vector<std::byte> programImage() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<std::byte> image(std::filesystem::file_size("/proc/self/exe"));
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return in ? image : std::vector<std::byte>();
}

bool namesHiddenFunction(const std::string& text) { return text.find("stackInsideAHiddenFunction") != std::string::npos; }

template <typename T>
T& field(std::vector<std::byte>& image, std::uint64_t offset) {
    return *reinterpret_cast<T*>(image.data() + offset);
}

}  // namespace

TEST(CallStack, NamesAFunctionThatOnlyTheProgramsSymbolTableKnows) {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&stackInsideAHiddenFunction), &info), 0);
    ASSERT_EQ(info.dli_sname, nullptr);

    const auto stack = stackInsideAHiddenFunction();
    std::string all;
    for (const auto& frame : stack) all += frame + "\n";
    std::size_t taker = stack.size(), hidden = stack.size();
    for (std::size_t i = 0; i < stack.size(); ++i) {
        EXPECT_EQ(stack[i].rfind(std::to_string(i) + "  ", 0), 0u) << all;
        if (taker == stack.size() && stack[i].find("callStackSymbols") != std::string::npos) taker = i;
        if (hidden == stack.size() && namesHiddenFunction(stack[i])) hidden = i;
    }
    ASSERT_LT(hidden, stack.size()) << all;
    EXPECT_EQ(hidden, taker + 1) << all;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_TRUE(std::regex_match(stack[hidden], std::regex("[0-9]+  " + program + "\\(\\+0x[0-9a-f]+\\) .*"))) << all;
}

// Each case spoils one field of an intact copy of this program; the reader must stay inside the image and
// name nothing it cannot read.
TEST(CallStack, ASpoiltImageNamesNothingAndIsNeverReadOutsideItsBytes) {
    const std::uintptr_t address = hiddenFunctionAddress();
    ASSERT_NE(address, 0u);
    const std::vector<std::byte> intact = programImage();
    ASSERT_GE(intact.size(), sizeof(ElfW(Ehdr)));
    const auto header = *reinterpret_cast<const ElfW(Ehdr)*>(intact.data());
    using Image = std::vector<std::byte>;
    auto section = [&](Image& image, std::size_t index) -> ElfW(Shdr)& {
        return field<ElfW(Shdr)>(image, header.e_shoff + index * sizeof(ElfW(Shdr)));
    };
    std::size_t symtab = 0;
    Image probe = intact;
    for (std::size_t i = 1; i < header.e_shnum && symtab == 0; ++i)
        if (section(probe, i).sh_type == SHT_SYMTAB) symtab = i;
    ASSERT_NE(symtab, 0u) << "the test program keeps its symbol table";
    const std::size_t strtab = section(probe, symtab).sh_link;
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max() - 7;
    const std::uint64_t size = intact.size();

    struct Case {
        const char* what;
        std::function<void(Image&)> spoil;
    };
    const Case cases[] = {
        {"intact", [](Image&) {}},
        {"bad magic", [](Image& i) { field<unsigned char>(i, EI_MAG1) = 'X'; }},
        {"other class", [](Image& i) { field<unsigned char>(i, EI_CLASS) = ELFCLASSNONE; }},
        {"section headers past the end", [&](Image& i) { field<ElfW(Ehdr)>(i, 0).e_shoff = size - 8; }},
        {"section header offset overflowing", [](Image& i) { field<ElfW(Ehdr)>(i, 0).e_shoff = huge; }},
        {"more section headers than fit", [](Image& i) { field<ElfW(Ehdr)>(i, 0).e_shnum = 0xffff; }},
        {"odd section header size", [](Image& i) { field<ElfW(Ehdr)>(i, 0).e_shentsize = 1; }},
        {"symbols past the end", [&](Image& i) { section(i, symtab).sh_offset = size - 8; }},
        {"symbols overflowing", [&](Image& i) { section(i, symtab).sh_size = huge; }},
        {"odd symbol size", [&](Image& i) { section(i, symtab).sh_entsize = 1; }},
        {"string table index out of range", [&](Image& i) { section(i, symtab).sh_link = header.e_shnum; }},
        {"string table that is no string table", [&](Image& i) { section(i, symtab).sh_link = symtab; }},
        {"strings past the end", [&](Image& i) { section(i, strtab).sh_offset = size - 1; }},
        {"no strings", [&](Image& i) { section(i, strtab).sh_size = 0; }},
        {"names cut before their end", [&](Image& i) { section(i, strtab).sh_size = 2; }},
    };
    const std::uintptr_t addresses[] = {address};
    for (const auto& c : cases) {
        Image image = intact;
        c.spoil(image);
        const auto names = elfFunctionNames(std::span<const std::byte>(image), addresses);
        ASSERT_EQ(names.size(), 1u) << c.what;
        EXPECT_EQ(namesHiddenFunction(names[0]), std::string_view(c.what) == "intact") << c.what << ": " << names[0];
    }
}

TEST(CallStack, ATruncatedOrMissingFileNamesNothing) {
    const std::uintptr_t address = hiddenFunctionAddress();
    const std::vector<std::byte> image = programImage();
    const auto dir = std::filesystem::temp_directory_path() / ("audrel-callstack-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    struct Case {
        std::size_t length;
        bool named;
    };
    const Case cases[] = {{0, false}, {4, false}, {sizeof(ElfW(Ehdr)), false}, {image.size() / 2, false},
                          {image.size() - 1, false}, {image.size(), true}};
    const std::uintptr_t addresses[] = {address, 0};
    for (const auto& c : cases) {
        const auto path = dir / std::to_string(c.length);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::streamsize>(c.length));
        const auto names = elfFunctionNames(path.c_str(), addresses);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(namesHiddenFunction(names[0]), c.named) << c.length << ": " << names[0];
        EXPECT_EQ(names[1], "") << c.length;
    }
    for (const auto& path : {dir / "missing", dir}) EXPECT_EQ(elfFunctionNames(path.c_str(), addresses)[0], "") << path;
    std::filesystem::remove_all(dir);
}

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/CallStack.h"

using audrel::platform::callStackSymbols;
using audrel::platform::elfBuildId;
using audrel::platform::elfFunctionNames;
using audrel::platform::ElfReadCounts;
using audrel::platform::kMostBuildIdBytes;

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

std::vector<std::byte> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::byte> image(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return in ? image : std::vector<std::byte>();
}

std::vector<std::byte> programImage() { return fileBytes("/proc/self/exe"); }

bool namesHiddenFunction(const std::string& text) { return text.find("stackInsideAHiddenFunction") != std::string::npos; }

struct ScratchFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("audrel-callstack-" + std::to_string(::getpid()));
    ScratchFolder() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
};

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
        bool named = false;
        std::size_t start = 0;  // where in its buffer the image begins: its headers then lie misaligned
    };
    const Case cases[] = {
        {"intact", [](Image&) {}, true},
        {"intact, starting one byte into its buffer", [](Image&) {}, true, 1},
        {"intact, starting four bytes into its buffer", [](Image&) {}, true, 4},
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
        image.insert(image.begin(), c.start, std::byte{0});
        const auto names = elfFunctionNames(std::span<const std::byte>(image).subspan(c.start), addresses);
        ASSERT_EQ(names.size(), 1u) << c.what;
        EXPECT_EQ(namesHiddenFunction(names[0]), c.named) << c.what << ": " << names[0];
    }
}

TEST(CallStack, ATruncatedOrMissingFileNamesNothing) {
    const std::uintptr_t address = hiddenFunctionAddress();
    const std::vector<std::byte> image = programImage();
    const ScratchFolder scratch;
    const auto& dir = scratch.path;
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
}

namespace {

template <typename T>
void put(std::vector<std::byte>& image, std::uint64_t offset, const T& value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
}

ElfW(Sym) functionSymbol(ElfW(Word) name, ElfW(Addr) address) {
    ElfW(Sym) symbol{};
    symbol.st_name = name;
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    symbol.st_shndx = 1;
    symbol.st_value = address;
    symbol.st_size = 0x10;
    return symbol;
}

// The ELF header of a shared object of this machine's class and byte order, without any headers to follow.
ElfW(Ehdr) imageHeader() {
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_ehsize = sizeof header;
    return header;
}

// An image with `tables` symbol tables: the first names only "right" at 0x2000, every later one names
// "wrong" at 0x1000 in each of its `symbolsEach` symbols.
std::vector<std::byte> imageWithManySymbolTables(std::size_t tables, std::size_t symbolsEach) {
    constexpr char strings[] = "\0right\0wrong";
    constexpr std::uint64_t stringsAt = sizeof(ElfW(Ehdr)), firstAt = 128, restAt = firstAt + sizeof(ElfW(Sym));
    const std::uint64_t sectionsAt = restAt + symbolsEach * sizeof(ElfW(Sym));
    const std::size_t sectionCount = 2 + tables;
    std::vector<std::byte> image(sectionsAt + sectionCount * sizeof(ElfW(Shdr)));

    ElfW(Ehdr) header = imageHeader();
    header.e_shoff = sectionsAt;
    header.e_shentsize = sizeof(ElfW(Shdr));
    header.e_shnum = static_cast<ElfW(Half)>(sectionCount);
    put(image, 0, header);
    std::memcpy(image.data() + stringsAt, strings, sizeof strings);
    put(image, firstAt, functionSymbol(1, 0x2000));
    for (std::size_t i = 0; i < symbolsEach; ++i) put(image, restAt + i * sizeof(ElfW(Sym)), functionSymbol(7, 0x1000));

    auto section = [&](std::size_t index, ElfW(Word) type, std::uint64_t at, std::uint64_t size) {
        ElfW(Shdr) s{};
        s.sh_type = type;
        s.sh_offset = at;
        s.sh_size = size;
        s.sh_link = type == SHT_SYMTAB ? 1 : 0;
        s.sh_entsize = type == SHT_SYMTAB ? sizeof(ElfW(Sym)) : 0;
        put(image, sectionsAt + index * sizeof(ElfW(Shdr)), s);
    };
    section(1, SHT_STRTAB, stringsAt, sizeof strings);
    section(2, SHT_SYMTAB, firstAt, sizeof(ElfW(Sym)));
    for (std::size_t i = 3; i < sectionCount; ++i) section(i, SHT_SYMTAB, restAt, symbolsEach * sizeof(ElfW(Sym)));
    return image;
}

// Where an image of note segments holds its build ID.
enum class IdAt { nowhere, afterTheSharedNotes, inALastSegmentOfItsOwn };

constexpr std::byte kBuildId[20] = {std::byte{0xa1}, std::byte{0xb2}, std::byte{0xc3}, std::byte{0xd4}};

// An image with `segments` note segments over the same `emptyNotes` notes (12 bytes each, none a build ID),
// its build ID where `id` says.
std::vector<std::byte> imageWithNoteSegments(std::size_t segments, std::size_t emptyNotes, IdAt id) {
    struct IdNote {
        ElfW(Nhdr) header{4, sizeof kBuildId, NT_GNU_BUILD_ID};
        char name[4] = {'G', 'N', 'U', '\0'};
        std::byte descriptor[sizeof kBuildId];
    } idNote;
    std::memcpy(idNote.descriptor, kBuildId, sizeof kBuildId);
    const std::size_t headerCount = segments + (id == IdAt::inALastSegmentOfItsOwn ? 1 : 0);
    const std::uint64_t notesAt = sizeof(ElfW(Ehdr)) + headerCount * sizeof(ElfW(Phdr));
    const std::uint64_t sharedSize =
        emptyNotes * sizeof(ElfW(Nhdr)) + (id == IdAt::afterTheSharedNotes ? sizeof idNote : 0);
    std::vector<std::byte> image(notesAt + emptyNotes * sizeof(ElfW(Nhdr)) +
                                 (id != IdAt::nowhere ? sizeof idNote : 0));

    ElfW(Ehdr) header = imageHeader();
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = static_cast<ElfW(Half)>(headerCount);
    put(image, 0, header);
    auto segment = [&](std::size_t index, std::uint64_t at, std::uint64_t size) {
        ElfW(Phdr) s{};
        s.p_type = PT_NOTE;
        s.p_offset = at;
        s.p_filesz = s.p_memsz = size;
        s.p_align = 4;
        put(image, sizeof header + index * sizeof s, s);
    };
    for (std::size_t i = 0; i < segments; ++i) segment(i, notesAt, sharedSize);
    const std::uint64_t idAt = notesAt + emptyNotes * sizeof(ElfW(Nhdr));
    if (id == IdAt::inALastSegmentOfItsOwn) segment(segments, idAt, sizeof idNote);
    for (std::size_t i = 0; i < emptyNotes; ++i)
        put(image, notesAt + i * sizeof(ElfW(Nhdr)), ElfW(Nhdr){0, 0, NT_GNU_ABI_TAG});
    if (id != IdAt::nowhere) put(image, idAt, idNote);
    return image;
}

// The file an outside check found costly: 1 MB of 17 553 note segments, each over the same 64 KiB of notes.
std::vector<std::byte> imageWithNoteSegmentsOverOneMegabyte() {
    return imageWithNoteSegments(17553, (64 << 10) / sizeof(ElfW(Nhdr)), IdAt::nowhere);
}

void* takeStack(void* stack) {
    *static_cast<std::vector<std::string>*>(stack) = callStackSymbols();
    return nullptr;
}

}  // namespace

// Work stays linear in the file's size: later symbol tables are neither scanned nor believed.
TEST(CallStack, OnlyTheFirstOfManySymbolTablesIsRead) {
    constexpr std::size_t tables = 2000, symbolsEach = 1000;
    const auto image = imageWithManySymbolTables(tables, symbolsEach);
    const std::uintptr_t addresses[] = {0x1008, 0x2008};
    ElfReadCounts counts;
    const auto names = elfFunctionNames(std::span<const std::byte>(image), addresses, &counts);
    EXPECT_EQ(names, (std::vector<std::string>{"", "right"}));
    EXPECT_EQ(counts.symbolTables, 1u);
    EXPECT_EQ(counts.symbols, 1u);
}

// Finding a build ID reads at most kMostBuildIdBytes of program headers and notes in all, each note once:
// many note segments over the same notes cost no more than a real library's few.
TEST(CallStack, FindingTheBuildIdReadsABoundedPartOfTheImageOnce) {
    constexpr std::size_t notesIn4KiB = 4096 / sizeof(ElfW(Nhdr)),
                          notesIn64KiB = (64 << 10) / sizeof(ElfW(Nhdr));
    struct Case {
        const char* what;
        std::vector<std::byte> image;
        bool found;
    };
    const Case cases[] = {
        {"a real library's: one segment, two notes, then the ID",
         imageWithNoteSegments(1, 2, IdAt::afterTheSharedNotes), true},
        {"two segments over two notes, then the ID in one of its own",
         imageWithNoteSegments(2, 2, IdAt::inALastSegmentOfItsOwn), true},
        {"one segment larger than the bound, then the ID in one of its own",
         imageWithNoteSegments(1, notesIn64KiB + 1, IdAt::inALastSegmentOfItsOwn), true},
        {"1 000 segments over the same 4 KiB of notes, then the ID in one of its own",
         imageWithNoteSegments(1000, notesIn4KiB, IdAt::inALastSegmentOfItsOwn), true},
        {"17 553 segments over the same 64 KiB of notes (1 MB)", imageWithNoteSegmentsOverOneMegabyte(),
         false},
        {"more program headers than the bound holds, the ID in the notes of each",
         imageWithNoteSegments(kMostBuildIdBytes / sizeof(ElfW(Phdr)) + 1, 1, IdAt::afterTheSharedNotes),
         false},
    };
    for (const auto& c : cases) {
        ElfReadCounts counts;
        const auto id = elfBuildId(c.image, &counts);
        EXPECT_EQ(id, c.found ? std::vector<std::byte>(std::begin(kBuildId), std::end(kBuildId))
                              : std::vector<std::byte>())
            << c.what;
        EXPECT_LE(counts.buildIdBytes, kMostBuildIdBytes) << c.what;
        EXPECT_LE(counts.notes, counts.buildIdBytes / sizeof(ElfW(Nhdr))) << c.what;
    }
}

// The file is read, never mapped: one shortened under the reader would otherwise end the host with SIGBUS.
TEST(CallStack, AFileShortenedAndRewrittenWhileReadNeverCrashesTheReader) {
    const std::uintptr_t address = hiddenFunctionAddress();
    const std::vector<std::byte> image = programImage();
    ASSERT_FALSE(image.empty());
    const ScratchFolder dir;
    const auto path = dir.path / "program";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(namesHiddenFunction(elfFunctionNames(path.c_str(), std::span(&address, 1))[0]), true);

    // Only the tail from the symbol table on is cut and written again: the file is whole most of the time,
    // and is cut while a reader that took its whole size scans its symbols.
    ElfW(Ehdr) header;
    std::memcpy(&header, image.data(), sizeof header);
    std::uint64_t tail = image.size();
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        ElfW(Shdr) section;
        std::memcpy(&section, image.data() + header.e_shoff + i * sizeof section, sizeof section);
        if (section.sh_type == SHT_SYMTAB) tail = std::min<std::uint64_t>(tail, section.sh_offset);
    }
    ASSERT_LT(tail, image.size());

    // The reader is a child process without threads; this process rewrites the file until the child ends.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        bool onlyRightNames = true;
        for (int i = 0; i < 1000; ++i) {
            const auto name = elfFunctionNames(path.c_str(), std::span(&address, 1))[0];
            onlyRightNames = onlyRightNames && (name.empty() || namesHiddenFunction(name));
        }
        std::_Exit(onlyRightNames ? 0 : 1);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto rest = static_cast<std::size_t>(image.size() - tail);
    int status = 0;
    while (::waitpid(reader, &status, WNOHANG) == 0) {
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(tail)) != 0 ||
            ::pwrite(fd, image.data() + tail, rest, static_cast<off_t>(tail)) != static_cast<ssize_t>(rest)) {
            ADD_FAILURE() << "the file could not be rewritten";
            ::waitpid(reader, &status, 0);
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the reader ended with signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader named something else";
}

// A library rebuilt and renamed over the loaded one (as a linker or `install` does) holds other functions at
// the loaded one's offsets: its symbols must not name the loaded module's frames. Whatever is at the path
// (a FIFO, a crafted file), the stack is taken promptly.
TEST(CallStack, AModuleIsNamedFromItsFileOnlyWhileTheFileIsTheLoadedOne) {
    enum class Over { nothing, library, fifo, fileOfManyNoteSegments };
    struct Case {
        const char* what;
        const char* loaded;
        bool named;
        Over over = Over::nothing;      // what is renamed over the loaded file
        const char* library = nullptr;  // for Over::library
    };
    const Case cases[] = {
        {"kept, with a build ID", AUDREL_CALLSTACK_PROBE_A_sha1, true},
        {"the same build renamed over it", AUDREL_CALLSTACK_PROBE_A_sha1, true, Over::library,
         AUDREL_CALLSTACK_PROBE_A_sha1},
        {"another build renamed over it", AUDREL_CALLSTACK_PROBE_A_sha1, false, Over::library,
         AUDREL_CALLSTACK_PROBE_B_sha1},
        {"kept, without a build ID", AUDREL_CALLSTACK_PROBE_A_none, true},
        {"another build without a build ID renamed over it", AUDREL_CALLSTACK_PROBE_A_none, false,
         Over::library, AUDREL_CALLSTACK_PROBE_B_none},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"a FIFO renamed over it", AUDREL_CALLSTACK_PROBE_A_sha1, false, Over::fifo},
        {"a FIFO renamed over it, without a build ID", AUDREL_CALLSTACK_PROBE_A_none, false, Over::fifo},
        {"a 1 MB file of 17 553 note segments renamed over it", AUDREL_CALLSTACK_PROBE_A_sha1, false,
         Over::fileOfManyNoteSegments},
    };
    const ScratchFolder dir;
    // An overlay file system shows the lower file's device in the mappings and its own to fstat: there a file
    // without a build ID is taken for another, which costs only its hidden names.
    struct statfs volume {};
    const bool overlay = ::statfs(dir.path.c_str(), &volume) == 0 && volume.f_type == OVERLAYFS_SUPER_MAGIC;
    int n = 0;
    for (const auto& c : cases) {
        // Without a build ID the file is told from the loaded module by device and inode instead.
        const bool hasBuildId = std::string_view(c.loaded).find("_sha1") != std::string_view::npos;
        ASSERT_EQ(elfBuildId(fileBytes(c.loaded)).empty(), !hasBuildId) << c.loaded;
        const std::string file = "probe-" + std::to_string(++n) + ".so";
        const auto path = dir.path / file;
        std::filesystem::copy_file(c.loaded, path);
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        auto* call = reinterpret_cast<void* (*)(void* (*)(void*), void*)>(::dlsym(library, "audrel_probe_call"));
        ASSERT_NE(call, nullptr) << c.what;
        const auto next = dir.path / "next";
        if (c.over == Over::library) std::filesystem::copy_file(c.library, next);
        if (c.over == Over::fifo) {
            ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0) << c.what;
        }
        if (c.over == Over::fileOfManyNoteSegments) {
            const auto image = imageWithNoteSegmentsOverOneMegabyte();
            std::ofstream(next, std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()),
                       static_cast<std::streamsize>(image.size()));
        }
        if (c.over != Over::nothing) std::filesystem::rename(next, path);
        std::vector<std::string> stack;
        auto taking = std::async(std::launch::async, [&] { call(&takeStack, &stack); });
        // A generous bound: the stack takes milliseconds. A reader left waiting on the FIFO is let go by
        // opening it for writing (which then succeeds at once), so that the case fails instead of the run
        // hanging.
        const bool prompt = taking.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!prompt && c.over == Over::fifo) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        taking.get();
        ::dlclose(library);
        EXPECT_TRUE(prompt) << c.what << ": the stack was not taken within 20 s";

        std::vector<std::string> own;
        std::string all;
        for (const auto& frame : stack) {
            all += frame + "\n";
            if (frame.find(" " + file + "(+0x") != std::string::npos) own.push_back(frame);
        }
        ASSERT_GE(own.size(), 2u) << c.what << "\n" << all;
        EXPECT_NE(own[1].find("audrel_probe_call"), std::string::npos) << c.what << "\n" << all;
        const bool named = c.named && (hasBuildId || !overlay);
        EXPECT_EQ(own[0].find(named ? "probeHiddenFrameA" : "probeHiddenFrame") != std::string::npos, named)
            << c.what << "\n" << all;
        if (c.over == Over::library && !c.named) {
            // The file now on disk names that very offset otherwise: reading it would have misled.
            std::smatch offset;
            ASSERT_TRUE(std::regex_search(own[0], offset, std::regex("\\(\\+0x([0-9a-f]+)\\)"))) << own[0];
            const std::uintptr_t callSite = std::stoull(offset[1].str(), nullptr, 16) - 1;
            EXPECT_NE(elfFunctionNames(path.c_str(), std::span(&callSite, 1))[0].find("probeHiddenFrameB"),
                      std::string::npos)
                << c.what;
        }
    }
}

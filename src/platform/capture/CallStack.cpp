#include "platform/capture/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace audrel::platform {

namespace {

constexpr int kMostFrames = 64;

std::string demangled(const char* name) {
    if (std::strncmp(name, "_Z", 2) != 0) return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? text.get() : name;
}

// The image is untrusted (a truncated or rewritten file): every offset and size is checked against it.
class ElfImage {
  public:
    explicit ElfImage(std::span<const std::byte> bytes) : bytes_(bytes) {}

    template <typename T>
    const T* at(std::uint64_t offset, std::uint64_t count = 1) const {
        if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T)) return nullptr;
        if (offset % alignof(T) != 0) return nullptr;
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }

    const ElfW(Ehdr)* header() const {
        const auto* header = at<ElfW(Ehdr)>(0);
        if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
        const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        const unsigned char ownOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
        if (header->e_ident[EI_CLASS] != ownClass || header->e_ident[EI_DATA] != ownOrder) return nullptr;
        return header;
    }

    std::span<const ElfW(Shdr)> sections() const {
        const auto* header = this->header();
        if (header == nullptr || header->e_shentsize != sizeof(ElfW(Shdr))) return {};
        const auto* first = at<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
        return first != nullptr ? std::span(first, header->e_shnum) : std::span<const ElfW(Shdr)>();
    }

  private:
    std::span<const std::byte> bytes_;
};

bool holds(const ElfW(Sym)& symbol, std::uintptr_t address) {
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF) return false;
    if (address < symbol.st_value) return false;
    return symbol.st_size == 0 ? address == symbol.st_value : address - symbol.st_value < symbol.st_size;
}

}  // namespace

std::vector<std::string> elfFunctionNames(std::span<const std::byte> bytes, std::span<const std::uintptr_t> addresses) {
    std::vector<std::string> names(addresses.size());
    const ElfImage image(bytes);
    const auto sections = image.sections();
    for (const auto& table : sections) {
        if (table.sh_type != SHT_SYMTAB || table.sh_entsize != sizeof(ElfW(Sym)) || table.sh_link >= sections.size())
            continue;
        const auto& strings = sections[table.sh_link];
        const auto* symbols = image.at<ElfW(Sym)>(table.sh_offset, table.sh_size / sizeof(ElfW(Sym)));
        const auto* text = image.at<char>(strings.sh_offset, strings.sh_size);
        if (symbols == nullptr || strings.sh_type != SHT_STRTAB || text == nullptr) continue;
        for (const auto& symbol : std::span(symbols, table.sh_size / sizeof(ElfW(Sym)))) {
            if (symbol.st_name >= strings.sh_size) continue;
            const char* name = text + symbol.st_name;
            if (std::memchr(name, '\0', strings.sh_size - symbol.st_name) == nullptr || *name == '\0') continue;
            for (std::size_t i = 0; i < addresses.size(); ++i)
                if (names[i].empty() && holds(symbol, addresses[i])) names[i] = demangled(name);
        }
    }
    return names;
}

std::vector<std::string> elfFunctionNames(const char* path, std::span<const std::uintptr_t> addresses) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::vector<std::string>(addresses.size());
    struct stat status {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::vector<std::string>(addresses.size());
    const auto size = static_cast<std::size_t>(status.st_size);
    auto names = elfFunctionNames(std::span(static_cast<const std::byte*>(mapped), size), addresses);
    ::munmap(mapped, size);
    return names;
}

std::vector<std::string> callStackSymbols() {
    void* frames[kMostFrames];
    const int count = ::backtrace(frames, kMostFrames);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));

    // Each module's file is read once for all of its frames, and nothing of it is kept afterwards: the
    // symbols are wanted only for a rare error, and holding them costs every capturing process.
    std::map<const link_map*, std::vector<int>> framesOf;
    std::vector<Dl_info> infos(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        link_map* module = nullptr;
        if (::dladdr1(frames[i], &infos[i], reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0)
            infos[i] = Dl_info{};
        else if (module != nullptr)
            framesOf[module].push_back(i);
    }
    std::vector<std::string> names(static_cast<std::size_t>(count));
    for (const auto& [module, indices] : framesOf) {
        // The program itself has no name in the linker's list; its file is still at /proc/self/exe.
        const char* path = module->l_name != nullptr && module->l_name[0] != '\0' ? module->l_name : "/proc/self/exe";
        std::vector<std::uintptr_t> addresses;
        for (int i : indices)  // a return address points after the call: the call itself is one byte back
            addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]) - 1 - module->l_addr);
        auto found = elfFunctionNames(path, addresses);
        for (std::size_t k = 0; k < indices.size(); ++k) names[indices[k]] = std::move(found[k]);
    }

    for (int i = 0; i < count; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        const Dl_info& info = infos[i];
        std::string line = std::to_string(i) + "  ";
        if (info.dli_fname == nullptr) {
            char address[32];
            std::snprintf(address, sizeof address, "0x%zx", static_cast<std::size_t>(pc));
            line += address;
        } else {
            const char* slash = std::strrchr(info.dli_fname, '/');
            char offset[32];
            std::snprintf(offset, sizeof offset, "(+0x%zx)",
                          static_cast<std::size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
            line += std::string(slash != nullptr ? slash + 1 : info.dli_fname) + offset;
        }
        // Without a symbol table (a stripped file), the exported names are all there is.
        if (!names[i].empty())
            line.append(" ").append(names[i]);
        else if (info.dli_sname != nullptr)
            line.append(" ").append(demangled(info.dli_sname));
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace audrel::platform

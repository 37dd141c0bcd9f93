#include "platform/capture/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace audrel::platform {

namespace {

constexpr int kMostFrames = 64;
// Bounds for an untrusted file: far above any real library's, far below what would hurt the host.
constexpr std::uint64_t kMostSymbolTableBytes = std::uint64_t{128} << 20;
constexpr std::size_t kSymbolsPerRead = 1024;
constexpr std::size_t kMostNameBytes = 64 << 10;
constexpr std::size_t kNameBytesPerRead = 1024;

std::string demangled(const char* name) {
    if (std::strncmp(name, "_Z", 2) != 0) return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? text.get() : name;
}

// The image is untrusted (truncated, rewritten while read, crafted): every piece is copied out with its
// offset and size checked, so neither a misaligned start nor a file shortened under us (SIGBUS were it
// mapped) can hurt.
class ImageSource {
  public:
    explicit ImageSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    explicit ImageSource(int fd) : fd_(fd) {}

    // All `size` bytes at `offset`, or false.
    bool read(std::uint64_t offset, void* out, std::size_t size) const {
        if (size == 0) return true;
        if (fd_ < 0) {
            if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
            std::memcpy(out, bytes_.data() + offset, size);
            return true;
        }
        auto* to = static_cast<char*>(out);
        while (size > 0) {
            if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
            const ssize_t got = ::pread(fd_, to, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            to += got;
            offset += static_cast<std::uint64_t>(got);
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    template <typename T>
    bool readArray(std::uint64_t offset, std::vector<T>& out, std::size_t count) const {
        out.resize(count);
        return read(offset, out.data(), count * sizeof(T));
    }

  private:
    std::span<const std::byte> bytes_;
    int fd_ = -1;
};

std::optional<ElfW(Ehdr)> readHeader(const ImageSource& image) {
    ElfW(Ehdr) header;
    if (!image.read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {};
    const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const unsigned char ownOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_CLASS] != ownClass || header.e_ident[EI_DATA] != ownOrder) return {};
    return header;
}

// The reads looking for one build ID, held to kMostBuildIdBytes in all: program headers by the thousand over
// the same notes would otherwise cost their count times the notes' size.
class BuildIdBudget {
  public:
    explicit BuildIdBudget(ElfReadCounts* counts) : counts_(counts) {}

    // Whether `bytes` more may be read; if so, they are counted as read.
    bool take(std::uint64_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        if (counts_ != nullptr) counts_->buildIdBytes += static_cast<std::size_t>(bytes);
        return true;
    }

  private:
    std::uint64_t left_ = kMostBuildIdBytes;
    ElfReadCounts* counts_;
};

// The descriptor of the NT_GNU_BUILD_ID note among `notes`, or empty. Each note header is looked at once, and
// the next lies past it: the walk is linear in the bytes.
std::vector<std::byte> buildIdIn(std::span<const std::byte> notes, std::uint64_t alignment,
                                 ElfReadCounts* counts) {
    const std::uint64_t pad = alignment == 8 ? 7 : 3;
    std::size_t at = 0;
    while (notes.size() - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes.data() + at, sizeof note);
        at += sizeof note;
        if (counts != nullptr) ++counts->notes;
        const std::uint64_t name = (std::uint64_t{note.n_namesz} + pad) & ~pad;
        const std::uint64_t descriptor = (std::uint64_t{note.n_descsz} + pad) & ~pad;
        if (name > notes.size() - at || note.n_descsz > notes.size() - at - name) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + at, "GNU", 4) == 0) {
            const auto id = notes.subspan(at + name, note.n_descsz);
            return {id.begin(), id.end()};
        }
        if (descriptor > notes.size() - at - name) break;
        at += name + descriptor;
    }
    return {};
}

std::vector<std::byte> fileBuildId(const ImageSource& image, const ElfW(Ehdr)& header,
                                   ElfReadCounts* counts) {
    BuildIdBudget budget(counts);
    std::vector<ElfW(Phdr)> segments;
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum >= PN_XNUM ||
        !budget.take(std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr))) ||
        !image.readArray(header.e_phoff, segments, header.e_phnum))
        return {};
    std::vector<std::byte> notes;
    for (const auto& segment : segments) {
        // A note segment larger than what is left of the budget is passed over, not read.
        if (segment.p_type != PT_NOTE || !budget.take(segment.p_filesz)) continue;
        if (!image.readArray(segment.p_offset, notes, static_cast<std::size_t>(segment.p_filesz))) continue;
        auto id = buildIdIn(notes, segment.p_align, counts);
        if (!id.empty()) return id;
    }
    return {};
}

bool holds(const ElfW(Sym)& symbol, std::uintptr_t address) {
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF) return false;
    if (address < symbol.st_value) return false;
    return symbol.st_size == 0 ? address == symbol.st_value : address - symbol.st_value < symbol.st_size;
}

// The NUL-terminated name at `offset` in `strings`, read a little at a time: a name may be long, the table huge.
std::optional<std::string> readName(const ImageSource& image, const ElfW(Shdr)& strings, std::uint64_t offset) {
    if (offset >= strings.sh_size || strings.sh_offset > std::numeric_limits<std::uint64_t>::max() - strings.sh_size)
        return {};
    std::string name;
    char part[kNameBytesPerRead];
    while (name.size() < kMostNameBytes && offset < strings.sh_size) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof part, strings.sh_size - offset));
        if (!image.read(strings.sh_offset + offset, part, size)) return {};
        const auto* end = static_cast<const char*>(std::memchr(part, '\0', size));
        name.append(part, end != nullptr ? static_cast<std::size_t>(end - part) : size);
        if (end != nullptr) return name;
        offset += size;
    }
    return {};
}

std::vector<std::string> namesIn(const ImageSource& image, std::span<const std::uintptr_t> addresses,
                                 ElfReadCounts* counts) {
    std::vector<std::string> names(addresses.size());
    const auto header = readHeader(image);
    std::vector<ElfW(Shdr)> sections;
    if (!header || header->e_shentsize != sizeof(ElfW(Shdr)) ||
        !image.readArray(header->e_shoff, sections, header->e_shnum))
        return names;
    // Only the first symbol table: a file crafted with many would otherwise cost their count times its size.
    const auto table = std::find_if(sections.begin(), sections.end(),
                                    [](const ElfW(Shdr)& s) { return s.sh_type == SHT_SYMTAB; });
    if (table == sections.end() || table->sh_entsize != sizeof(ElfW(Sym)) || table->sh_link >= sections.size() ||
        table->sh_size > kMostSymbolTableBytes ||
        table->sh_offset > std::numeric_limits<std::uint64_t>::max() - table->sh_size)
        return names;
    const ElfW(Shdr) strings = sections[table->sh_link];
    if (strings.sh_type != SHT_STRTAB) return names;
    if (counts != nullptr) ++counts->symbolTables;

    // The first symbol holding each address, by its name's offset; names are read only for those.
    std::vector<std::optional<ElfW(Word)>> chosen(addresses.size());
    const std::uint64_t total = table->sh_size / sizeof(ElfW(Sym));
    std::vector<ElfW(Sym)> symbols;
    for (std::uint64_t first = 0; first < total; first += kSymbolsPerRead) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kSymbolsPerRead, total - first));
        if (!image.readArray(table->sh_offset + first * sizeof(ElfW(Sym)), symbols, count)) return names;
        if (counts != nullptr) counts->symbols += count;
        for (const auto& symbol : symbols) {
            if (symbol.st_name == 0 || symbol.st_name >= strings.sh_size) continue;
            for (std::size_t i = 0; i < addresses.size(); ++i)
                if (!chosen[i] && holds(symbol, addresses[i])) chosen[i] = symbol.st_name;
        }
    }
    std::map<ElfW(Word), std::string> read;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!chosen[i]) continue;
        auto [at, fresh] = read.try_emplace(*chosen[i]);
        if (fresh) {
            auto name = readName(image, strings, *chosen[i]);
            if (name && !name->empty()) at->second = demangled(name->c_str());
        }
        names[i] = at->second;
    }
    return names;
}

// What of a loaded module tells its own file from another.
struct LoadedModule {
    std::uintptr_t pc = 0;  // any address inside the module
    bool found = false;
    std::vector<std::byte> buildId;
    std::uintptr_t mapped = 0;  // an address of its first loaded segment
};

int findLoadedModule(dl_phdr_info* info, std::size_t, void* data) {
    auto& module = *static_cast<LoadedModule*>(data);
    const std::span<const ElfW(Phdr)> segments(info->dlpi_phdr, info->dlpi_phnum);
    auto loaded = [&](const ElfW(Phdr)& s) { return s.p_type == PT_LOAD; };
    const bool inside = std::any_of(segments.begin(), segments.end(), [&](const ElfW(Phdr)& s) {
        return loaded(s) && module.pc - (info->dlpi_addr + s.p_vaddr) < s.p_memsz;
    });
    if (!inside) return 0;
    module.found = true;
    const auto first = std::find_if(segments.begin(), segments.end(), loaded);
    module.mapped = info->dlpi_addr + first->p_vaddr;
    // The same budget as for the file, spent the same way, so that the file of the loaded module finds the
    // same build ID.
    BuildIdBudget budget(nullptr);
    if (!budget.take(std::uint64_t{info->dlpi_phnum} * sizeof(ElfW(Phdr)))) return 1;
    for (const auto& note : segments) {
        if (note.p_type != PT_NOTE || !budget.take(note.p_memsz)) continue;
        // Read in memory only where a readable loaded segment holds the note's bytes.
        const bool readable = std::any_of(segments.begin(), segments.end(), [&](const ElfW(Phdr)& s) {
            return loaded(s) && (s.p_flags & PF_R) != 0 && note.p_vaddr >= s.p_vaddr &&
                   note.p_memsz <= s.p_filesz && note.p_vaddr - s.p_vaddr <= s.p_filesz - note.p_memsz;
        });
        if (!readable) continue;
        const auto* bytes = reinterpret_cast<const std::byte*>(info->dlpi_addr + note.p_vaddr);
        module.buildId = buildIdIn(std::span(bytes, note.p_memsz), note.p_align, nullptr);
        if (!module.buildId.empty()) break;
    }
    return 1;
}

// Device and inode of the file mapped at `address`. An overlay file system may show its lower file's here
// and the overlay's to fstat: the file is then taken for another, and only exported names are given.
bool mappingIsFile(std::uintptr_t address, const struct stat& file) {
    std::unique_ptr<FILE, decltype(&std::fclose)> maps(std::fopen("/proc/self/maps", "re"), &std::fclose);
    if (!maps) return false;
    char* line = nullptr;
    std::size_t capacity = 0;
    bool same = false;
    while (::getline(&line, &capacity, maps.get()) > 0) {
        unsigned long start = 0, end = 0, inode = 0;
        unsigned int deviceMajor = 0, deviceMinor = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %x:%x %lu", &start, &end, &deviceMajor, &deviceMinor, &inode) != 5)
            continue;
        if (address < start || address >= end) continue;
        same = deviceMajor == major(file.st_dev) && deviceMinor == minor(file.st_dev) && inode == file.st_ino;
        break;
    }
    std::free(line);
    return same;
}

// Names from the file at `path` when it is `module`'s own (or no module is given). The identity and the
// symbols come from the same open file, so a rename between the two cannot mix files. Only a regular file is
// read: the path may name anything by now, and opening never waits (a FIFO would wait for a writer for ever,
// a terminal would become the process's own).
std::vector<std::string> namesInFile(const char* path, std::span<const std::uintptr_t> addresses,
                                     const LoadedModule* module) {
    std::vector<std::string> names(addresses.size());
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return names;
    const ImageSource image(fd);
    struct stat status {};
    bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (trusted && module != nullptr) {
        if (!module->buildId.empty()) {
            const auto header = readHeader(image);
            trusted = header && fileBuildId(image, *header, nullptr) == module->buildId;
        } else {
            trusted = mappingIsFile(module->mapped, status);
        }
    }
    if (trusted) names = namesIn(image, addresses, nullptr);
    ::close(fd);
    return names;
}

}  // namespace

std::vector<std::string> elfFunctionNames(std::span<const std::byte> bytes, std::span<const std::uintptr_t> addresses,
                                          ElfReadCounts* counts) {
    return namesIn(ImageSource(bytes), addresses, counts);
}

std::vector<std::string> elfFunctionNames(const char* path, std::span<const std::uintptr_t> addresses) {
    return namesInFile(path, addresses, nullptr);
}

std::vector<std::byte> elfBuildId(std::span<const std::byte> bytes, ElfReadCounts* counts) {
    const ImageSource image(bytes);
    const auto header = readHeader(image);
    return header ? fileBuildId(image, *header, counts) : std::vector<std::byte>();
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
        LoadedModule loaded;
        loaded.pc = reinterpret_cast<std::uintptr_t>(frames[indices.front()]) - 1;
        ::dl_iterate_phdr(findLoadedModule, &loaded);
        if (!loaded.found) continue;
        std::vector<std::uintptr_t> addresses;
        for (int i : indices)  // a return address points after the call: the call itself is one byte back
            addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]) - 1 - module->l_addr);
        auto found = namesInFile(path, addresses, &loaded);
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
        // Without a symbol table (a stripped file), or without the loaded module's own file, the exported
        // names are all there is.
        if (!names[i].empty())
            line.append(" ").append(names[i]);
        else if (info.dli_sname != nullptr)
            line.append(" ").append(demangled(info.dli_sname));
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace audrel::platform

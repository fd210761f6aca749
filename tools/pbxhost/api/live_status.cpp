// live_status.cpp: the run's live state for the status route.
#include "live_status.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pbxhost::api {

namespace {

// The ELF class of this process, which the loaded driver shares.
#if UINTPTR_MAX > 0xffffffffu
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
constexpr unsigned char kElfClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
constexpr unsigned char kElfClass = ELFCLASS32;
#endif

std::string RealPath(const std::string& path) {
    if (path.empty()) return path;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

// The DT_SONAME of the object loaded at `base`, read from its dynamic
// section in memory: the loader maps the ELF header and the program
// headers with the first segment, and the dynamic section lies at its
// virtual address from the load bias. glibc relocates DT_STRTAB in place
// on most machines; where it does not the entry is still an address below
// the bias, so it is moved by it then.
std::string SonameAt(const void* base) {
    const auto* image = static_cast<const unsigned char*>(base);
    if (image == nullptr) return "";
    Ehdr header;
    std::memcpy(&header, image, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kElfClass) return "";
    uintptr_t lowest = UINTPTR_MAX;
    uintptr_t dynamic = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr ph;
        std::memcpy(&ph, image + header.e_phoff + static_cast<size_t>(i) * header.e_phentsize, sizeof ph);
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr & ~(ph.p_align - 1);
        if (ph.p_type == PT_DYNAMIC) dynamic = ph.p_vaddr;
    }
    if (dynamic == 0 || lowest == UINTPTR_MAX) return "";
    const uintptr_t bias = reinterpret_cast<uintptr_t>(image) - lowest;
    uintptr_t strtab = 0;
    uintptr_t soname = 0;
    bool haveSoname = false;
    for (const auto* dyn = reinterpret_cast<const Dyn*>(bias + dynamic); dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag == DT_STRTAB) strtab = dyn->d_un.d_ptr;
        if (dyn->d_tag == DT_SONAME) {
            soname = dyn->d_un.d_val;
            haveSoname = true;
        }
    }
    if (!haveSoname || strtab == 0) return "";
    if (strtab < bias) strtab += bias;
    return std::string(reinterpret_cast<const char*>(strtab + soname));
}

}  // namespace

DriverIdentity IdentifyDriver(void* handle, const std::string& opened) {
    DriverIdentity identity;
    Dl_info info{};
    void* symbol = handle != nullptr ? ::dlsym(handle, "Run") : nullptr;
    if (symbol != nullptr && ::dladdr(symbol, &info) != 0) {
        identity.Path = RealPath(info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : opened);
        identity.Soname = SonameAt(info.dli_fbase);
    } else {
        identity.Path = RealPath(opened);
    }
    return identity;
}

const char* LinkKindName(LinkOptions::Mode kind) {
    switch (kind) {
        case LinkOptions::Mode::Connect: return "connect";
        case LinkOptions::Mode::Listen: return "listen";
        case LinkOptions::Mode::Serial: return "serial";
    }
    return "connect";
}

std::string LinkEndpoint(const Link& link) {
    const LinkOptions& options = link.Options();
    switch (options.Kind) {
        case LinkOptions::Mode::Connect: return options.Host + ":" + std::to_string(options.Port);
        case LinkOptions::Mode::Listen:
            return options.Host + ":" + std::to_string(link.ListenPort() != 0 ? link.ListenPort() : options.Port);
        case LinkOptions::Mode::Serial: return options.Device;
    }
    return "";
}

LiveStatus MakeLiveStatus(const Link& link, const DriverIdentity& driver) {
    LiveStatus live;
    live.LinkKind = LinkKindName(link.Options().Kind);
    live.LinkEndpoint = LinkEndpoint(link);
    live.LastReceivedUnix = link.LastReceivedUnix();
    live.LastSentUnix = link.LastSentUnix();
    live.DriverPath = driver.Path;
    live.DriverSoname = driver.Soname;
    return live;
}

}  // namespace pbxhost::api

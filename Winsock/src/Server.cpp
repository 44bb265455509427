// The component-server entry points: register, unregister, class factory, may-unload.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Factory.h"
#include "WinsockObject.h"
#include "tethra/Registry.h"
#include "tethra/Winsock.h"

namespace tethra {
namespace {

class WinsockFactory final : public ClassFactory {
  public:
    Winsock* CreateInstance() override { return new WinsockObject(); }
};

bool SameGuid(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// The absolute path of this shared library.
std::string OwnPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return {};
    std::error_code ec;
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::string() : p.string();
}

std::filesystem::path EntryPath() {
    return std::filesystem::path(registry::WriteDir()) / std::string(kProgId);
}

}  // namespace

std::shared_ptr<Winsock> NewWinsock() {
    return std::shared_ptr<Winsock>(new WinsockObject(), WinsockRelease{});
}

}  // namespace tethra

using namespace tethra;

extern "C" {

// Records "Tethra.Winsock" in the registry, naming this library. 0 on success.
__attribute__((visibility("default"))) int32_t DllRegisterServer() {
    const std::string library = OwnPath();
    if (library.empty()) return 1;
    std::error_code ec;
    const auto entry = EntryPath();
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "Cannot create %s: %s\n", entry.parent_path().c_str(),
                     ec.message().c_str());
        return 2;
    }
    // Written beside and renamed, so that a reader never sees half an entry.
    auto tmp = entry;
    tmp += ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "ProgID=" << kProgId << "\n"
            << "CLSID=" << kCLSID_Winsock << "\n"
            << "Library=" << library << "\n"
            << "TypeLib=" << kTypeLibId << "\n"
            << "Version=" << kTypeLibMajor << "." << kTypeLibMinor << "\n";
        if (!out.flush()) {
            std::fprintf(stderr, "Cannot write %s\n", tmp.c_str());
            std::filesystem::remove(tmp, ec);
            return 3;
        }
    }
    std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
    std::filesystem::rename(tmp, entry, ec);
    if (ec) {
        std::fprintf(stderr, "Cannot write %s: %s\n", entry.c_str(), ec.message().c_str());
        std::filesystem::remove(tmp, ec);
        return 3;
    }
    return 0;
}

// Removes the entry, if it is this class's. 0 on success or when there was none.
__attribute__((visibility("default"))) int32_t DllUnregisterServer() {
    auto existing = registry::ReadEntry(registry::WriteDir(), kProgId);
    if (!existing) return 0;
    if (!SameGuid(existing->clsid, kCLSID_Winsock)) return 0;
    std::error_code ec;
    std::filesystem::remove(EntryPath(), ec);
    return ec ? 4 : 0;
}

__attribute__((visibility("default"))) int32_t DllGetClassObject(const char* clsid,
                                                                 ClassFactory** factory) {
    if (!factory) return 1;
    *factory = nullptr;
    if (!clsid || !SameGuid(clsid, kCLSID_Winsock)) return 2;
    static WinsockFactory instance;
    *factory = &instance;
    return 0;
}

// 0 when no object of the library is alive (it may be unloaded), else 1.
__attribute__((visibility("default"))) int32_t DllCanUnloadNow() {
    return LiveObjects() == 0 ? 0 : 1;
}

}  // extern "C"

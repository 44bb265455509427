// The component registry: one small text file per ProgID, naming the shared library that serves
// the class and the class identity. Header-only, so that a host can look entries up without
// linking the library.
//
// Where the registry is:
//   1. the directory named by the environment variable TETHRA_REGISTRY, when it is set;
//   2. for look-ups only: "tethra-registry" beside the running program, when that directory
//      exists (the build registers its libraries there, so programs run from the build tree
//      find them);
//   3. ~/.local/share/tethra/registry (or $XDG_DATA_HOME/tethra/registry) for a normal user;
//   4. /var/lib/tethra/registry for root, and as the last look-up place for everyone.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tethra::registry {

struct Entry {
    std::string progId;
    std::string clsid;
    std::string library;  // absolute path of the shared library
    std::string typeLib;
    std::string version;
};

inline constexpr const char* kEnvVar = "TETHRA_REGISTRY";
inline constexpr const char* kSystemDir = "/var/lib/tethra/registry";
inline constexpr const char* kBesideProgram = "tethra-registry";

// A ProgID becomes a file name, so only plain names are accepted: letters, digits, '.', '_' and
// '-', not starting with '.', at most 128 characters.
inline bool ValidProgId(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

inline std::string UserDir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/tethra/registry";
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        return std::string(h) + "/.local/share/tethra/registry";
    return {};
}

// The directory that registering writes to.
inline std::string WriteDir() {
    if (const char* e = std::getenv(kEnvVar); e && *e) return e;
    if (geteuid() == 0) return kSystemDir;
    std::string user = UserDir();
    return user.empty() ? std::string(kSystemDir) : user;
}

// The directories that a look-up searches, in order.
inline std::vector<std::string> SearchDirs() {
    if (const char* e = std::getenv(kEnvVar); e && *e) return {e};
    std::vector<std::string> dirs;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / kBesideProgram;
        if (std::filesystem::is_directory(beside, ec)) dirs.push_back(beside.string());
    }
    if (geteuid() != 0) {
        std::string user = UserDir();
        if (!user.empty()) dirs.push_back(user);
    }
    dirs.push_back(kSystemDir);
    return dirs;
}

inline std::optional<Entry> ReadEntry(const std::string& dir, std::string_view progId) {
    if (!ValidProgId(progId)) return std::nullopt;
    std::ifstream in(std::filesystem::path(dir) / std::string(progId));
    if (!in) return std::nullopt;
    Entry e;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ProgID")
            e.progId = value;
        else if (key == "CLSID")
            e.clsid = value;
        else if (key == "Library")
            e.library = value;
        else if (key == "TypeLib")
            e.typeLib = value;
        else if (key == "Version")
            e.version = value;
    }
    if (e.progId != progId || e.clsid.empty() || e.library.empty() || e.library.front() != '/')
        return std::nullopt;
    return e;
}

// The first entry for progId along SearchDirs().
inline std::optional<Entry> Find(std::string_view progId) {
    for (const auto& dir : SearchDirs())
        if (auto e = ReadEntry(dir, progId)) return e;
    return std::nullopt;
}

}  // namespace tethra::registry

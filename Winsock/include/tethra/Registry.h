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
//
// An entry names code that the host will load, so a look-up takes an entry only when nobody
// could have planted it who could not already change the host itself (Untrusted):
//   - the entry file, the library it names and every directory above each belong to root or
//     to the user the host runs as, and no other user can write them (a directory with the
//     sticky bit, such as /tmp, keeps others from replacing what is in it);
//   - when the host is a program its user cannot change (an installed program, run by a
//     service user), the entry and the library must be beyond that user's reach as well:
//     otherwise whoever gets to write as that user once (into its home, say) would have it
//     load their code at every start.
// A build tree or a test, whose programs their user can rebuild anyway, may register in any
// directory of its own. Entries passed over are reported, with the reason, to a caller that
// asks (FindIn).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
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

namespace detail {

inline bool WritableByThisUser(const std::filesystem::path& p, const struct stat& st) {
    // Others' entries in a sticky directory cannot be renamed or replaced by this user.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid != geteuid()) return false;
    return faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace detail

// Why the file `path` may not be trusted to name or be code for a host; nothing when it may.
// `protectedHost`: the host is a program its user cannot change (ProtectedHost()).
inline std::optional<std::string> Untrusted(const std::string& path, bool protectedHost) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(path, ec);
    if (ec) return path + " cannot be resolved: " + ec.message();
    for (std::filesystem::path p = file;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return p.string() + " cannot be examined";
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        if ((st.st_mode & S_IWOTH) && !sticky) return p.string() + " is writable by every user";
        if ((st.st_mode & S_IWGRP) && !sticky && st.st_gid != 0 && st.st_gid != getegid())
            return p.string() + " is writable by the group " + std::to_string(st.st_gid);
        if (protectedHost && geteuid() != 0 && detail::WritableByThisUser(p, st))
            return p.string() + " is writable by the user the program runs as";
        if (p == p.root_path()) return std::nullopt;
    }
}

// True when the running program is beyond its own user's reach: neither it nor a directory
// above it is writable by that user (an installed program run by a service user, not a build).
inline bool ProtectedHost() {
    if (geteuid() == 0) return false;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    for (;; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || detail::WritableByThisUser(p, st)) return false;
        if (p == p.root_path()) return true;
    }
}

// An entry passed over by a look-up, and why.
struct Ignored {
    std::string file;
    std::string why;
};

// The first trusted entry for progId along `dirs`. Every entry that is there but not trusted
// (Untrusted, for the entry file and for its library) is added to `ignored`, along all of
// `dirs`, also those after the one taken.
inline std::optional<Entry> FindIn(const std::vector<std::string>& dirs, std::string_view progId,
                                   bool protectedHost, std::vector<Ignored>* ignored = nullptr) {
    std::optional<Entry> found;
    for (const auto& dir : dirs) {
        auto e = ReadEntry(dir, progId);
        if (!e) continue;
        const std::string file = (std::filesystem::path(dir) / std::string(progId)).string();
        auto why = Untrusted(file, protectedHost);
        if (!why) why = Untrusted(e->library, protectedHost);
        if (why) {
            if (ignored) ignored->push_back({file, *why});
        } else if (!found) {
            found = std::move(e);
        }
        if (found && !ignored) break;
    }
    return found;
}

// The first trusted entry for progId along SearchDirs().
inline std::optional<Entry> Find(std::string_view progId, std::vector<Ignored>* ignored = nullptr) {
    return FindIn(SearchDirs(), progId, ProtectedHost(), ignored);
}

}  // namespace tethra::registry

// tethra-register: records a component library in the registry, or removes it, by calling the
// library's own register and unregister entry points.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tethra/Registry.h"
#include "tethra/Winsock.h"

namespace {

// Parses the options, loads the component library into this process and calls the one entry point
// that fits the request. The registry choice travels through an environment variable, so it has to
// be set before the entry point runs. The exit status is 0 on success or help, 1 when loading or
// the call fails, and 2 for an unknown option.
void Usage(FILE* out) {
    std::fprintf(out,
                 "Usage: tethra-register [-u] [--registry DIR] [LIBRARY]\n"
                 "Records the classes of a component library in the registry (-u removes them).\n"
                 "LIBRARY defaults to libtethra.so beside this program.\n"
                 "The registry is DIR, else $%s, else ~/.local/share/tethra/registry\n"
                 "(%s for root).\n",
                 tethra::registry::kEnvVar, tethra::registry::kSystemDir);
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-u" || a == "--unregister") {
            unregister = true;
        } else if (a == "--registry" && i + 1 < argc) {
            // Needs a following argument: a final --registry falls through to the unknown option
            // branch. The third argument, 1, replaces a value already in the environment.
            setenv(tethra::registry::kEnvVar, argv[++i], 1);
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "tethra-register: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        } else {
            library = a;
        }
    }
    std::error_code ec;
    if (library.empty()) {
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        library = (exe.parent_path() / "libtethra.so").string();
    }
    // dlopen searches the library path for a name without a slash; an absolute path makes it open
    // exactly this file.
    auto path = std::filesystem::absolute(library, ec);
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "tethra-register: %s\n", dlerror());
        return 1;
    }
    // One function type serves both entry points, so only the symbol name differs.
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<tethra::DllRegisterServerFn>(dlsym(lib, name));
    if (!entry) {
        std::fprintf(stderr, "tethra-register: %s has no %s\n", path.c_str(), name);
        return 1;
    }
    int32_t rc = entry();
    if (rc != 0) {
        std::fprintf(stderr, "tethra-register: %s failed (%d)\n", name, rc);
        return 1;
    }
    std::printf("%s %s in %s\n", unregister ? "Unregistered" : "Registered", path.c_str(),
                tethra::registry::WriteDir().c_str());
    return 0;
}

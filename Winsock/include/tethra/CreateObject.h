// Creation of a registered class by its name, e.g. CreateObject("Tethra.Winsock"). Header-only:
// the host needs no link against the component library; it is loaded with dlopen when the first
// object is made, and stays loaded for the life of the process.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "tethra/Registry.h"
#include "tethra/Winsock.h"

namespace tethra {

// Raised (as WinsockError) when creation fails: 429, "ActiveX component can't create object"
// in the old numbering, with the reason in the description.
inline constexpr int32_t kCannotCreateObject = 429;

// Loads the library named by a registry entry and creates the object it serves.
inline std::shared_ptr<Winsock> CreateObjectFromEntry(const registry::Entry& entry) {
    auto fail = [&](const std::string& why) {
        return WinsockError(kCannotCreateObject, std::string(kLibraryName),
                            "Can't create object " + entry.progId + ": " + why);
    };
    void* lib = dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        throw fail(err ? err : "the library cannot be loaded.");
    }
    auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
    if (!get) throw fail("the library has no class factory.");
    ClassFactory* factory = nullptr;
    if (get(entry.clsid.c_str(), &factory) != 0 || !factory)
        throw fail("the library does not serve " + entry.clsid + ".");
    Winsock* obj = factory->CreateInstance();
    if (!obj) throw fail("the factory made no object.");
    return std::shared_ptr<Winsock>(obj, WinsockRelease{});
}

// Creates the class registered under progId.
inline std::shared_ptr<Winsock> CreateObject(const std::string& progId) {
    std::vector<registry::Ignored> ignored;
    auto entry = registry::Find(progId, &ignored);
    if (!entry) {
        std::string why = "it is not registered.";
        if (!ignored.empty())
            why = "the entry " + ignored.front().file + " is ignored: " + ignored.front().why + ".";
        throw WinsockError(kCannotCreateObject, std::string(kLibraryName),
                           "Can't create object " + progId + ": " + why);
    }
    return CreateObjectFromEntry(*entry);
}

}  // namespace tethra

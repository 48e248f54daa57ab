#include "plugin_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace corvane::host {
namespace {

// A plug-in is named by a path: a bare name is the file in the current
// directory, never a search of the system's library path (or, on Windows, of
// the program's folder, the system folders and the PATH), where another file
// of that name would be run in the host's process.
std::string AsPath(const std::string &path) {
#ifdef _WIN32
    return path.find_first_of("/\\:") == std::string::npos ? ".\\" + path : path;
#else
    return path.find('/') == std::string::npos ? "./" + path : path;
#endif
}

void *OpenLibrary(const std::string &name, std::string &error) {
    const std::string path = AsPath(name);
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr)
        error = "cannot load plug-in " + path + " (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(module);
#else
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = "cannot load plug-in " + path + ": " + (reason != nullptr ? reason : "unknown error");
    }
    return handle;
#endif
}

void *FindEntry(void *handle, const char *name) {
#ifdef _WIN32
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

void CloseLibrary(void *handle) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

} // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string &path, std::string &error) {
    void *handle = OpenLibrary(path, error);
    if (handle == nullptr)
        return nullptr;
    std::unique_ptr<PluginLibrary> library(new PluginLibrary(handle, path));
    std::string missing;
#define CORVANE_RESOLVE_ENTRY(name)                                                                          \
    if (void *address = FindEntry(handle, #name))                                                            \
        library->entries_.name = reinterpret_cast<decltype(&::name)>(address);                               \
    else                                                                                                     \
        missing += (missing.empty() ? "" : ", ") + std::string(#name);
    CORVANE_PLUGIN_ENTRIES(CORVANE_RESOLVE_ENTRY)
#undef CORVANE_RESOLVE_ENTRY
    if (!missing.empty()) {
        error = "plug-in " + path + " lacks the entries " + missing;
        return nullptr;
    }
    return library;
}

PluginLibrary::~PluginLibrary() {
    CloseLibrary(handle_);
}

} // namespace corvane::host

#include "unoffered_properties.h"

#include <libindi/indidevapi.h>

#include <cstdarg>
#include <dlfcn.h>

namespace corvane::indi {

bool IsUnoffered(std::string_view property) {
    return property == "CCD_FAST_TOGGLE" || property == "CCD_FAST_COUNT";
}

namespace {

// libindidriver's own entry, found past this executable's.
template <typename Entry> Entry Library(const char *name) {
    return reinterpret_cast<Entry>(dlsym(RTLD_NEXT, name));
}

} // namespace
} // namespace corvane::indi

// These take precedence over libindidriver's, whose property classes call
// them through the dynamic linker like any other client of the library.
extern "C" void IDDefSwitchVA(const ISwitchVectorProperty *property, const char *format, va_list args) {
    using Entry = void (*)(const ISwitchVectorProperty *, const char *, va_list);
    static const Entry library = corvane::indi::Library<Entry>("IDDefSwitchVA");
    if (corvane::indi::IsUnoffered(property->name) || library == nullptr)
        return;
    library(property, format, args);
}

extern "C" void IDDefNumberVA(const INumberVectorProperty *property, const char *format, va_list args) {
    using Entry = void (*)(const INumberVectorProperty *, const char *, va_list);
    static const Entry library = corvane::indi::Library<Entry>("IDDefNumberVA");
    if (corvane::indi::IsUnoffered(property->name) || library == nullptr)
        return;
    library(property, format, args);
}

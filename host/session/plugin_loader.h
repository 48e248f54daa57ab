// Loading a camera plug-in library the way any host does: by path, every entry
// resolved by name, nothing linked statically.
#pragma once

#include <corvane/plugin.h>

#include <memory>
#include <string>

namespace corvane::host {

// Every entry a host calls, by its exported name.
// clang-format off
#define CORVANE_PLUGIN_ENTRIES(X)                                                                       \
    X(PluginOpen) X(PluginClose) X(PluginIsConnectedAndOK) X(PluginHasCfgWindow) X(PluginShowCfgWindow) \
    X(PluginGetName) X(PluginGetXSize) X(PluginGetYSize) X(PluginGetXPixelSize) X(PluginGetYPixelSize)  \
    X(PluginGetSaturationLevel) X(PluginGetNbplans) X(PluginGetTypeData) X(PluginIs16Bits)              \
    X(PluginIsAValidBinning) X(PluginHasTemperature) X(PluginGetTemperature) X(PluginSetTemperature)    \
    X(PluginCanCutAmpli) X(PluginGetDelayToSwitchOffAmpli) X(PluginGetDelayToSwitchOnAmpli)             \
    X(PluginAmpliOn) X(PluginAmpliOff) X(PluginHasAShutter) X(PluginShutterOpen) X(PluginShutterClosed) \
    X(PluginShutterSynchro) X(PluginNeedCloseShutterDelay) X(PluginSetShutterCloseDelay)                \
    X(PluginNeedEmptyingDelay) X(PluginNeedReadingDelay) X(PluginSetPort) X(PluginSetWindow)            \
    X(PluginSetBinning) X(PluginSetPose) X(PluginSetEmptyingDelay) X(PluginSetReadingDelay)             \
    X(PluginSetPCMinusUT) X(PluginIsUsedUnderNT) X(PluginIsNotUsedUnderNT) X(PluginSetHourServer)       \
    X(PluginGetCCDDateBegin) X(PluginGetCCDTimeBegin) X(PluginGetCCDDateEnd) X(PluginGetCCDTimeEnd)     \
    X(PluginStartPose) X(PluginStopPose) X(PluginReadCCD)
// clang-format on

// The resolved entries; each member has the entry's own name and type.
struct PluginEntries {
#define CORVANE_DECLARE_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_PLUGIN_ENTRIES(CORVANE_DECLARE_ENTRY)
#undef CORVANE_DECLARE_ENTRY
};

// A loaded plug-in library; unloaded when destroyed.
class PluginLibrary {
  public:
    // Loads the library at path and resolves all 48 entries. A path without a
    // folder is the file in the current directory: the system's library search
    // is never asked. On failure returns null and sets error to a message
    // naming the file and every missing entry.
    static std::unique_ptr<PluginLibrary> Load(const std::string &path, std::string &error);

    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    const PluginEntries &Entries() const { return entries_; }
    const PluginEntries *operator->() const { return &entries_; }
    const std::string &Path() const { return path_; }

  private:
    PluginLibrary(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    void *handle_;
    std::string path_;
    PluginEntries entries_;
};

} // namespace corvane::host

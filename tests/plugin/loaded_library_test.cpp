// The shipped library as a host sees it: loaded with dlopen, every entry
// resolved by name, the description answered through those pointers.
#include "built_programs.h"

#include <corvane/plugin.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#ifndef CORVANE_LIBRARY_PATH
#error "CORVANE_LIBRARY_PATH names the library under test"
#endif

namespace {

// Nothing ties this list to the header at compile time: an entry added or renamed there has to be
// changed here by hand. dlsym looks for the exact symbol, so an entry exported under a mangled C++
// name would not be found.
const char *const entryNames[] = {
    "PluginOpen",
    "PluginClose",
    "PluginIsConnectedAndOK",
    "PluginHasCfgWindow",
    "PluginShowCfgWindow",
    "PluginGetName",
    "PluginGetXSize",
    "PluginGetYSize",
    "PluginGetXPixelSize",
    "PluginGetYPixelSize",
    "PluginGetSaturationLevel",
    "PluginGetNbplans",
    "PluginGetTypeData",
    "PluginIs16Bits",
    "PluginIsAValidBinning",
    "PluginHasTemperature",
    "PluginGetTemperature",
    "PluginSetTemperature",
    "PluginCanCutAmpli",
    "PluginGetDelayToSwitchOffAmpli",
    "PluginGetDelayToSwitchOnAmpli",
    "PluginAmpliOn",
    "PluginAmpliOff",
    "PluginHasAShutter",
    "PluginShutterOpen",
    "PluginShutterClosed",
    "PluginShutterSynchro",
    "PluginNeedCloseShutterDelay",
    "PluginSetShutterCloseDelay",
    "PluginNeedEmptyingDelay",
    "PluginNeedReadingDelay",
    "PluginSetPort",
    "PluginSetWindow",
    "PluginSetBinning",
    "PluginSetPose",
    "PluginSetEmptyingDelay",
    "PluginSetReadingDelay",
    "PluginSetPCMinusUT",
    "PluginIsUsedUnderNT",
    "PluginIsNotUsedUnderNT",
    "PluginSetHourServer",
    "PluginGetCCDDateBegin",
    "PluginGetCCDTimeBegin",
    "PluginGetCCDDateEnd",
    "PluginGetCCDTimeEnd",
    "PluginStartPose",
    "PluginStopPose",
    "PluginReadCCD",
};

// Each test opens the library before its body and closes it afterwards. Pointers from Resolve hold
// only while handle_ is open, so none may be kept beyond the test.
class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's undefined functions while it loads, so a missing one
        // fails here with the text from dlerror and not at some later call.
        handle_ = dlopen(corvane::harness::BuiltProgram(CORVANE_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the
        // bodies use handle_ unchecked.
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and then there is no handle to close.
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // Callers take Entry with decltype from the header's prototype. That operand is not evaluated,
    // so it creates no link-time reference to the entry. An unknown name gives a null pointer,
    // which is not checked here.
    template <typename Entry> Entry Resolve(const char *name) {
        return reinterpret_cast<Entry>(dlsym(handle_, name));
    }
    void *handle_ = nullptr;
};

TEST_F(LoadedLibrary, ResolvesAllEntries) {
    // Guards the list itself: a name dropped by mistake would only make the loop below shorter. A
    // new entry needs this count raised too.
    EXPECT_EQ(std::size(entryNames), 48u);
    for (const char *name : entryNames)
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
}

TEST_F(LoadedLibrary, DescriptionThroughResolvedEntries) {
    // The type argument and the string must name the same entry. The cast in Resolve cannot notice
    // a mismatch, and a call through the wrong function type is undefined.
    EXPECT_STREQ(Resolve<decltype(&PluginGetName)>("PluginGetName")(), "Corvane 12 bits");
    EXPECT_EQ(Resolve<decltype(&PluginGetXSize)>("PluginGetXSize")(), 768);
    EXPECT_EQ(Resolve<decltype(&PluginGetYSize)>("PluginGetYSize")(), 512);
    EXPECT_EQ(Resolve<decltype(&PluginGetXPixelSize)>("PluginGetXPixelSize")(), 9.0);
    EXPECT_EQ(Resolve<decltype(&PluginGetYPixelSize)>("PluginGetYPixelSize")(), 9.0);
    EXPECT_EQ(Resolve<decltype(&PluginGetSaturationLevel)>("PluginGetSaturationLevel")(), 4096);
    EXPECT_EQ(Resolve<decltype(&PluginGetNbplans)>("PluginGetNbplans")(), 1);
    EXPECT_EQ(Resolve<decltype(&PluginGetTypeData)>("PluginGetTypeData")(), 2);
    EXPECT_EQ(Resolve<decltype(&PluginIs16Bits)>("PluginIs16Bits")(), 0);
    const auto validBinning = Resolve<decltype(&PluginIsAValidBinning)>("PluginIsAValidBinning");
    EXPECT_EQ(validBinning(2), 1);
    EXPECT_EQ(validBinning(3), 0);
    EXPECT_EQ(Resolve<decltype(&PluginHasTemperature)>("PluginHasTemperature")(), 0);
    EXPECT_EQ(Resolve<decltype(&PluginHasAShutter)>("PluginHasAShutter")(), 0);
    EXPECT_EQ(Resolve<decltype(&PluginNeedEmptyingDelay)>("PluginNeedEmptyingDelay")(), 1);
}

// Without access to the port (no ppdev device, no I/O permission on these
// machines) a start is refused rather than faulting.
TEST_F(LoadedLibrary, StartWithoutPortAccessIsRefused) {
    Resolve<decltype(&PluginSetPort)>("PluginSetPort")(0x378);
    ASSERT_EQ(Resolve<decltype(&PluginSetWindow)>("PluginSetWindow")(1, 1, 768, 512), 1);
    ASSERT_EQ(Resolve<decltype(&PluginSetBinning)>("PluginSetBinning")(1), 1);
    EXPECT_EQ(Resolve<decltype(&PluginStartPose)>("PluginStartPose")(), 0);
    // The stop answers 1 although the start before it was refused and no exposure is running.
    EXPECT_EQ(Resolve<decltype(&PluginStopPose)>("PluginStopPose")(), 1);
}

} // namespace

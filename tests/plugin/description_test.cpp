// The camera description and the entries that do nothing for this camera,
// each answered through the exported entry.
#include <corvane/plugin.h>

#include "plugin/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// One entry without arguments and its fixed answer. The name is carried along for the failure
// message, where a function pointer would not tell which row failed.
struct BoolCase {
    const char *entry;
    CorvaneBool (*call)();
    CorvaneBool expected;
};

const BoolCase boolCases[] = {
    {"PluginOpen", &PluginOpen, 1},
    {"PluginIsConnectedAndOK", &PluginIsConnectedAndOK, 1},
    {"PluginHasCfgWindow", &PluginHasCfgWindow, 0},
    {"PluginShowCfgWindow", &PluginShowCfgWindow, 1},
    {"PluginIs16Bits", &PluginIs16Bits, 0},
    {"PluginHasTemperature", &PluginHasTemperature, 0},
    {"PluginCanCutAmpli", &PluginCanCutAmpli, 0},
    {"PluginHasAShutter", &PluginHasAShutter, 0},
    {"PluginNeedCloseShutterDelay", &PluginNeedCloseShutterDelay, 0},
    {"PluginNeedEmptyingDelay", &PluginNeedEmptyingDelay, 1},
    {"PluginNeedReadingDelay", &PluginNeedReadingDelay, 1},
};

// Nothing is reset or set before the calls, so these answers must not depend on the settings
// record.
TEST(Description, BooleanAnswers) {
    for (const BoolCase &c : boolCases)
        EXPECT_EQ(c.call(), c.expected) << c.entry;
}

struct IntCase {
    const char *entry;
    CorvaneInt (*call)();
    CorvaneInt expected;
};

// 768 and 512 are also the highest corner PluginSetWindow takes. 4096 is 2 to the power 12, one
// above the largest 12-bit value, 4095.
const IntCase intCases[] = {
    {"PluginGetXSize", &PluginGetXSize, 768},
    {"PluginGetYSize", &PluginGetYSize, 512},
    {"PluginGetSaturationLevel", &PluginGetSaturationLevel, 4096},
    {"PluginGetNbplans", &PluginGetNbplans, 1},
    {"PluginGetTypeData", &PluginGetTypeData, 2},
};

TEST(Description, IntegerAnswers) {
    for (const IntCase &c : intCases)
        EXPECT_EQ(c.call(), c.expected) << c.entry;
}

TEST(Description, RealAnswers) {
    EXPECT_EQ(PluginGetXPixelSize(), 9.0);
    EXPECT_EQ(PluginGetYPixelSize(), 9.0);
    // No sensor and no amplifier switching: no temperature, nothing to wait for.
    EXPECT_TRUE(std::isnan(PluginGetTemperature()));
    EXPECT_EQ(PluginGetDelayToSwitchOffAmpli(), 0.0);
    EXPECT_EQ(PluginGetDelayToSwitchOnAmpli(), 0.0);
}

// The second answer is compared by address, not by text: a fresh buffer for each call would fail
// here even with the same characters in it.
TEST(Description, NameIsTheSameConstantEveryTime) {
    const char *first = PluginGetName();
    EXPECT_STREQ(first, "Corvane 12 bits");
    EXPECT_EQ(PluginGetName(), first);
}

TEST(Description, AdvertisedBinnings) {
    // Only the low byte counts: 257 is 1, 258 is 2, 259 is 3.
    const struct {
        // Wider than the entry's uint8_t parameter, so that the table can hold numbers above 255.
        // The cast in the loop narrows them: 260 - 256 = 4 is accepted, while 255 stays 255 and is
        // refused. The refusal of 3 concerns this entry alone, since PluginSetBinning takes 3.
        unsigned value;
        CorvaneBool expected;
    } cases[] = {{0, 0},   {1, 1},   {2, 1},   {3, 0},   {4, 1},  {5, 0},
                 {255, 0}, {257, 1}, {258, 1}, {259, 0}, {260, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(PluginIsAValidBinning(static_cast<uint8_t>(c.value)), c.expected) << c.value;
}

// The entries with no effect leave the whole record as it was.
TEST(Description, NoEffectEntriesChangeNothing) {
    // The record gets nonzero settings first, so that an entry which cleared one of them would
    // show; on a zeroed record it would pass unnoticed.
    corvane::plugin::ResetState();
    PluginSetPort(0x378);
    ASSERT_TRUE(PluginSetWindow(1, 1, 768, 512));
    ASSERT_TRUE(PluginSetBinning(2));
    corvane::plugin::PluginState before;
    // Copied as raw bytes because the check at the end compares raw bytes, padding included.
    std::memcpy(&before, &corvane::plugin::State(), sizeof before);

    PluginClose();
    PluginSetTemperature(-20.0);
    PluginAmpliOn();
    PluginAmpliOff();
    PluginShutterOpen();
    PluginShutterClosed();
    PluginShutterSynchro();
    PluginSetShutterCloseDelay(1.5);
    PluginSetPCMinusUT(3600.0);
    EXPECT_TRUE(PluginShowCfgWindow());

    EXPECT_EQ(std::memcmp(&before, &corvane::plugin::State(), sizeof before), 0);
}

} // namespace

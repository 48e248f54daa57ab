// A Windows host's view of a camera plug-in library: loaded by name, every
// entry resolved with GetProcAddress and called through __stdcall prototypes
// declared here, as a host author declares them from the host guide. It
// includes nothing of the plug-in's own, so what it checks is the library's
// binary interface as any independent host meets it.
//
//   corvane-host-test LIBRARY capture   the virtual camera: a full binned
//                                       capture, compared with its oracle image
//   corvane-host-test LIBRARY noport    the hardware library where the process
//                                       has no port access (wine, NT without
//                                       a helper driver): the start is refused
//
// Exit code 0 when every check passed, 1 with one line per failed check, 2 when
// the library could not be used at all.
#include "recorded_call.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The entries as this host declares them. A boolean comes back in AL only and
// the rest of EAX is not part of the answer: the prototypes return the whole
// register and the host reads its low byte. Reals come back in st(0).
using BoolRegister = uint32_t;
using BoolQuery = BoolRegister(__stdcall *)();
using IntQuery = int32_t(__stdcall *)();
using RealQuery = double(__stdcall *)();
using TextQuery = const char *(__stdcall *)();
using Action = void(__stdcall *)();
// The binning travels in a 32-bit stack slot; the plug-in looks at its low byte.
using BinningQuery = BoolRegister(__stdcall *)(uint32_t binning);
using PortSetter = void(__stdcall *)(uint16_t port);
using WindowSetter = BoolRegister(__stdcall *)(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
using IntSetter = BoolRegister(__stdcall *)(int32_t value);
using RealSetter = BoolRegister(__stdcall *)(double value);
using HourServer = void(__stdcall *)(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                     uint16_t *minute, uint16_t *second, uint16_t *millisecond);
using HourServerSetter = void(__stdcall *)(HourServer server);
using DateGetter = void(__stdcall *)(uint16_t *year, uint16_t *month, uint16_t *day);
using TimeGetter = void(__stdcall *)(uint16_t *hour, uint16_t *minute, uint16_t *second,
                                     uint16_t *millisecond);
using ImageReader = BoolRegister(__stdcall *)(uint16_t ***image);

// Only the low byte decides: a register of 0x12345600 is false although it is not zero, and
// 0x12345601 is true. Any non-zero low byte counts as true here; CheckCallingConvention holds the
// library to the stricter 0 or 1.
bool Truth(BoolRegister result) {
    return (result & 0xFFu) != 0;
}

// One count for the whole run. main reads it twice: after the calling-convention checks, to stop
// early, and at the end, to choose the exit code.
int failures = 0;

#if defined(__GNUC__)
// Lets GCC-compatible compilers check the arguments of each call against its format string:
// parameter 1 is the format, and the values start at parameter 2.
__attribute__((format(printf, 1, 2)))
#endif
void
Fail(const char *format, ...) {
    // Fail only counts and prints. It does not stop anything, so a caller whose next steps depend
    // on the failed one must return or continue by itself.
    ++failures;
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("FAIL: ", stdout);
    std::vprintf(format, arguments);
    std::fputc('\n', stdout);
    va_end(arguments);
}

// Set once by main before the first lookup; Find reads it for each entry. Function pointers
// obtained through it stop being valid once main frees the library.
HMODULE library = nullptr;

// Answers null for a name that is not exported, which is how ResolveAll recognises a missing
// entry.
FARPROC Find(const char *name) {
    return GetProcAddress(library, name);
}

template <typename Entry> Entry Get(const char *name) {
    // The detour through void (*)() is the generic function pointer type that GCC accepts in casts
    // between unlike prototypes without a warning. Nothing here checks for null, so ResolveAll
    // must have succeeded before the result is called.
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(Find(name)));
}

// The 48 entries, with how many 32-bit stack words each takes and what it
// answers, as the host guide gives them.
enum class Answer { Nothing, Bool, Int, Real, Text };

struct EntryShape {
    const char *name;
    // Counted in stack words, not in parameters: one double takes two words, so PluginSetPose has
    // 2 here, while the four integers of PluginSetWindow make 4.
    uint32_t argumentWords;
    Answer answer;
};

// ResolveAll and CheckCallingConvention both walk this table, the latter calling the entries in
// this order. PluginSetPort therefore gets its 0 before PluginStartPose and PluginReadCCD are
// called, so keep the setters ahead of them when adding rows.
constexpr EntryShape Shapes[] = {
    {"PluginOpen", 0, Answer::Bool},
    {"PluginClose", 0, Answer::Nothing},
    {"PluginIsConnectedAndOK", 0, Answer::Bool},
    {"PluginHasCfgWindow", 0, Answer::Bool},
    {"PluginShowCfgWindow", 0, Answer::Bool},
    {"PluginGetName", 0, Answer::Text},
    {"PluginGetXSize", 0, Answer::Int},
    {"PluginGetYSize", 0, Answer::Int},
    {"PluginGetXPixelSize", 0, Answer::Real},
    {"PluginGetYPixelSize", 0, Answer::Real},
    {"PluginGetSaturationLevel", 0, Answer::Int},
    {"PluginGetNbplans", 0, Answer::Int},
    {"PluginGetTypeData", 0, Answer::Int},
    {"PluginIs16Bits", 0, Answer::Bool},
    {"PluginIsAValidBinning", 1, Answer::Bool},
    {"PluginHasTemperature", 0, Answer::Bool},
    {"PluginGetTemperature", 0, Answer::Real},
    {"PluginSetTemperature", 2, Answer::Nothing},
    {"PluginCanCutAmpli", 0, Answer::Bool},
    {"PluginGetDelayToSwitchOffAmpli", 0, Answer::Real},
    {"PluginGetDelayToSwitchOnAmpli", 0, Answer::Real},
    {"PluginAmpliOn", 0, Answer::Nothing},
    {"PluginAmpliOff", 0, Answer::Nothing},
    {"PluginHasAShutter", 0, Answer::Bool},
    {"PluginShutterOpen", 0, Answer::Nothing},
    {"PluginShutterClosed", 0, Answer::Nothing},
    {"PluginShutterSynchro", 0, Answer::Nothing},
    {"PluginNeedCloseShutterDelay", 0, Answer::Bool},
    {"PluginSetShutterCloseDelay", 2, Answer::Nothing},
    {"PluginNeedEmptyingDelay", 0, Answer::Bool},
    {"PluginNeedReadingDelay", 0, Answer::Bool},
    {"PluginSetPort", 1, Answer::Nothing},
    {"PluginSetWindow", 4, Answer::Bool},
    {"PluginSetBinning", 1, Answer::Bool},
    {"PluginSetPose", 2, Answer::Bool},
    {"PluginSetEmptyingDelay", 2, Answer::Bool},
    {"PluginSetReadingDelay", 2, Answer::Bool},
    {"PluginSetPCMinusUT", 2, Answer::Nothing},
    {"PluginIsUsedUnderNT", 0, Answer::Nothing},
    {"PluginIsNotUsedUnderNT", 0, Answer::Nothing},
    {"PluginSetHourServer", 1, Answer::Nothing},
    {"PluginGetCCDDateBegin", 3, Answer::Nothing},
    {"PluginGetCCDTimeBegin", 4, Answer::Nothing},
    {"PluginGetCCDDateEnd", 3, Answer::Nothing},
    {"PluginGetCCDTimeEnd", 4, Answer::Nothing},
    {"PluginStartPose", 0, Answer::Bool},
    {"PluginStopPose", 0, Answer::Bool},
    {"PluginReadCCD", 1, Answer::Bool},
};
// A row dropped or doubled by an edit stops the build. The word counts and answers are not covered
// by this; CheckCallingConvention tests them at run time.
static_assert(sizeof Shapes / sizeof Shapes[0] == 48);

// The host's time source: hands out these stamps in turn, the last one again
// once they are used up.
struct Stamp {
    uint16_t year, month, day, hour, minute, second, millisecond;
    bool operator==(const Stamp &) const = default;
};

// 30 December 1899 at midnight is day zero of OLE Automation dates. The getters are expected to
// answer it for a begin or end stamp that has not been taken yet.
constexpr Stamp ZeroDateTime{1899, 12, 30, 0, 0, 0, 0};
// The first stamp belongs to the start, the second to the readout. They differ in second and
// millisecond, so a begin and end mix-up shows, and within each stamp all seven numbers differ, so
// swapped cells show too.
constexpr Stamp TimeSourceStamps[] = {
    {2026, 12, 22, 21, 7, 9, 123},
    {2026, 12, 22, 21, 7, 10, 987},
};
// Never reset. CheckCapture expects exactly 1 after the start and 2 after the readout, so no
// earlier call may reach the time source, not even the PluginStartPose of the calling-convention
// pass, which runs after TimeSource has been registered.
int timeSourceCalls = 0;

void __stdcall TimeSource(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour, uint16_t *minute,
                          uint16_t *second, uint16_t *millisecond) {
    // With two stamps last is 1: call 0 gets stamp 0, call 1 gets stamp 1, and call 5 gets stamp 1
    // again, so the index never leaves the table.
    constexpr int last = static_cast<int>(sizeof TimeSourceStamps / sizeof TimeSourceStamps[0]) - 1;
    const Stamp &stamp = TimeSourceStamps[timeSourceCalls < last ? timeSourceCalls : last];
    ++timeSourceCalls;
    *year = stamp.year;
    *month = stamp.month;
    *day = stamp.day;
    *hour = stamp.hour;
    *minute = stamp.minute;
    *second = stamp.second;
    *millisecond = stamp.millisecond;
}

std::string Describe(const Stamp &stamp) {
    // Seven numbers of at most five digits and six separators make 41 characters, so even the
    // 65535 of cells that were never written fits with room to spare.
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", stamp.year, stamp.month, stamp.day,
                  stamp.hour, stamp.minute, stamp.second, stamp.millisecond);
    return text;
}

// Cells start at a value no getter writes, so an unwritten one shows.
Stamp ReadStamp(const char *dateEntry, const char *timeEntry) {
    Stamp stamp{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    Get<DateGetter>(dateEntry)(&stamp.year, &stamp.month, &stamp.day);
    Get<TimeGetter>(timeEntry)(&stamp.hour, &stamp.minute, &stamp.second, &stamp.millisecond);
    return stamp;
}

// Reads both stamps from the library before comparing either, and reports begin and end
// separately, so one wrong stamp does not hide the other. The text in when tells apart the several
// moments at which this is called.
void ExpectStamps(const char *when, const Stamp &begin, const Stamp &end) {
    const Stamp gotBegin = ReadStamp("PluginGetCCDDateBegin", "PluginGetCCDTimeBegin");
    const Stamp gotEnd = ReadStamp("PluginGetCCDDateEnd", "PluginGetCCDTimeEnd");
    if (!(gotBegin == begin))
        Fail("%s: begin stamp %s, expected %s", when, Describe(gotBegin).c_str(), Describe(begin).c_str());
    if (!(gotEnd == end))
        Fail("%s: end stamp %s, expected %s", when, Describe(gotEnd).c_str(), Describe(end).c_str());
}

// Goes through the whole table instead of stopping at the first gap, so a single run names every
// missing entry. main goes no further when this answers false.
bool ResolveAll() {
    bool complete = true;
    for (const EntryShape &shape : Shapes) {
        if (Find(shape.name) == nullptr) {
            Fail("entry %s is not exported by that name", shape.name);
            complete = false;
        }
    }
    return complete;
}

// Splits a double into the two stack words it travels in. On little-endian x86 the low half comes
// first, at the lower address: 1.0 gives {0x00000000, 0x3FF00000} and -10.5 gives {0x00000000,
// 0xC0250000}. memcpy keeps the exact bits without breaking the aliasing rules.
std::vector<uint32_t> Words(double value) {
    uint32_t words[2];
    std::memcpy(words, &value, sizeof words);
    return {words[0], words[1]};
}

// Holds a whole pointer only in a 32-bit process, where a pointer argument is exactly one stack
// word.
uint32_t Address(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Every entry once at the machine level, with arguments that start nothing
// (the port stays 0): each must pop exactly its own arguments (__stdcall), keep
// EBX, ESI, EDI, the direction flag and the host's x87 control word, answer a
// boolean as 0 or 1 in AL, and leave the x87 stack one deeper for a real and
// untouched otherwise.
void CheckCallingConvention() {
    // Targets for the getters and the readout. The prepared words carry bare addresses of these
    // two variables, so both must outlive the loop below. Four cells are enough for the longest
    // getter, and what lands in them is not looked at.
    uint16_t cells[4] = {};
    uint16_t **noImage = nullptr;
    // Chooses arguments by entry name. A name without a branch gets an empty list, which is right
    // only for entries that take no arguments; the size comparison in the loop catches the others.
    auto argumentsFor = [&](const std::string &name) -> std::vector<uint32_t> {
        if (name == "PluginIsAValidBinning" || name == "PluginSetBinning")
            return {2};
        if (name == "PluginSetPort")
            return {0};
        if (name == "PluginSetWindow")
            return {1, 1, 768, 512};
        if (name == "PluginSetTemperature" || name == "PluginSetShutterCloseDelay" ||
            name == "PluginSetPCMinusUT")
            return Words(-10.5);
        if (name == "PluginSetPose")
            return Words(0.05);
        if (name == "PluginSetEmptyingDelay")
            return Words(0.01);
        if (name == "PluginSetReadingDelay")
            return Words(1.0);
        if (name == "PluginSetHourServer")
            return {Address(reinterpret_cast<const void *>(&TimeSource))};
        if (name == "PluginGetCCDDateBegin" || name == "PluginGetCCDDateEnd")
            return {Address(&cells[0]), Address(&cells[1]), Address(&cells[2])};
        if (name == "PluginGetCCDTimeBegin" || name == "PluginGetCCDTimeEnd")
            return {Address(&cells[0]), Address(&cells[1]), Address(&cells[2]), Address(&cells[3])};
        if (name == "PluginReadCCD")
            return {Address(&noImage)};
        return {};
    };

    for (const EntryShape &shape : Shapes) {
        const std::vector<uint32_t> words = argumentsFor(shape.name);
        // A new row with one argument word but no branch above gives 0 against 1 and is skipped.
        // Calling it anyway would let the callee read, and pop, stack words that were never pushed
        // for it.
        if (words.size() != shape.argumentWords) {
            Fail("calling convention: no arguments prepared for %s", shape.name);
            continue;
        }
        CallRecord record{};
        CallRecorded(reinterpret_cast<const void *>(Find(shape.name)), words.data(),
                     static_cast<uint32_t>(words.size()), &record);
        // PluginSetWindow must pop 4 * 4 = 16 bytes and PluginSetPose 4 * 2 = 8, where a __cdecl
        // build would pop 0. Entries without arguments expect 0 under either convention, so only
        // those with arguments tell the two apart.
        const int32_t expectedPop = static_cast<int32_t>(4 * shape.argumentWords);
        if (record.argumentBytesPopped != expectedPop)
            Fail("calling convention: %s removed %ld bytes of arguments from the stack, expected %ld "
                 "(__stdcall)",
                 shape.name, static_cast<long>(record.argumentBytesPopped), static_cast<long>(expectedPop));
        // A bit set, so one call can be blamed for several things at once: each bit that is set
        // adds its own words to the message and the others add an empty string.
        if (record.registersDamaged != 0)
            Fail("calling convention: %s did not preserve%s%s%s%s%s", shape.name,
                 record.registersDamaged & DamagedEbx ? " EBX" : "",
                 record.registersDamaged & DamagedEsi ? " ESI" : "",
                 record.registersDamaged & DamagedEdi ? " EDI" : "",
                 record.registersDamaged & DirectionFlagSet ? " the clear direction flag" : "",
                 record.registersDamaged & FpuControlChanged ? " the x87 control word" : "");
        // A real is returned in st(0), one push that the caller takes off. Any other push would
        // stay behind, and the x87 stack has only eight registers, so a leak in a repeated call
        // would soon overflow it.
        const int expectedPushes = shape.answer == Answer::Real ? 1 : 0;
        if (FpuPushes(record) != expectedPushes)
            Fail("calling convention: %s left the x87 stack %d registers deeper, expected %d", shape.name,
                 FpuPushes(record), expectedPushes);
        // Stricter than Truth: AL = 2 fails here although Truth would read it as true. The upper
        // 24 bits are ignored, so EAX = 0xFFFFFF01 passes.
        if (shape.answer == Answer::Bool && (record.eax & 0xFFu) > 1)
            Fail("calling convention: %s answered AL = %lu, a boolean is 0 or 1", shape.name,
                 static_cast<unsigned long>(record.eax & 0xFFu));
    }
}

// Compares what the library says about its camera with literal values. It needs no port and no
// capture settings, and therefore runs in both modes.
void CheckDescription() {
    // The text is compared first, after a null check because strcmp must not be given null. Then
    // the address is compared: a library that builds the name in a new buffer for each call would
    // pass the first test and fail the second.
    const char *name = Get<TextQuery>("PluginGetName")();
    if (name == nullptr || std::strcmp(name, "Corvane 12 bits") != 0)
        Fail("PluginGetName answered \"%s\", expected \"Corvane 12 bits\"", name ? name : "(null)");
    else if (Get<TextQuery>("PluginGetName")() != name)
        Fail("PluginGetName answered a different pointer on the second call");

    static constexpr struct {
        const char *entry;
        int32_t expected;
    } integers[] = {
        {"PluginGetXSize", 768}, {"PluginGetYSize", 512},  {"PluginGetSaturationLevel", 4096},
        {"PluginGetNbplans", 1}, {"PluginGetTypeData", 2},
    };
    for (const auto &query : integers) {
        const int32_t got = Get<IntQuery>(query.entry)();
        if (got != query.expected)
            Fail("%s answered %ld, expected %ld", query.entry, static_cast<long>(got),
                 static_cast<long>(query.expected));
    }

    static constexpr struct {
        const char *entry;
        double expected;
    } reals[] = {{"PluginGetXPixelSize", 9.0}, {"PluginGetYPixelSize", 9.0}};
    for (const auto &query : reals) {
        const double got = Get<RealQuery>(query.entry)();
        // An exact comparison is enough because 9.0 has an exact binary form. A NaN equals
        // nothing, so it is reported as well.
        if (!(got == query.expected))
            Fail("%s answered %g, expected %g", query.entry, got, query.expected);
    }

    static constexpr struct {
        const char *entry;
        bool expected;
    } booleans[] = {
        {"PluginIs16Bits", false},
        {"PluginHasTemperature", false},
        {"PluginCanCutAmpli", false},
        {"PluginHasAShutter", false},
        {"PluginNeedCloseShutterDelay", false},
        {"PluginHasCfgWindow", false},
        {"PluginShowCfgWindow", true},
        {"PluginOpen", true},
        {"PluginIsConnectedAndOK", true},
        {"PluginNeedEmptyingDelay", true},
        {"PluginNeedReadingDelay", true},
    };
    for (const auto &query : booleans) {
        const bool got = Truth(Get<BoolQuery>(query.entry)());
        if (got != query.expected)
            Fail("%s answered %s, expected %s", query.entry, got ? "true" : "false",
                 query.expected ? "true" : "false");
    }

    // 257 reaches the plug-in as a 32-bit slot whose low byte is 1.
    static constexpr struct {
        // 256 is the counterpart of 257: the slot as a whole is not zero, but its low byte is 0,
        // so it must be refused just as 0 is. A library that tested all 32 bits would wrongly
        // refuse 257.
        uint32_t binning;
        bool valid;
    } binnings[] = {{1, true},  {2, true},  {4, true},  {257, true},
                    {0, false}, {3, false}, {5, false}, {256, false}};
    for (const auto &query : binnings) {
        const bool got = Truth(Get<BinningQuery>("PluginIsAValidBinning")(query.binning));
        if (got != query.valid)
            Fail("PluginIsAValidBinning(%lu) answered %s, expected %s",
                 static_cast<unsigned long>(query.binning), got ? "true" : "false",
                 query.valid ? "true" : "false");
    }
}

// Checks the answers only, not the effect of a setting. The last accepted values, binning 4 and an
// infinite exposure among them, are no use for a capture, so Configure has to run afterwards.
void CheckSetters() {
    static constexpr struct {
        // Coordinates count from 1 and include both corners, up to 768 by 512. The second corner
        // must lie strictly beyond the first on both axes: (1, 1, 2, 2) is accepted, while (5, 5,
        // 5, 10) is refused because x1 equals x2.
        int32_t x1, y1, x2, y2;
        bool accepted;
    } windows[] = {
        {1, 1, 768, 512, true},  {1, 1, 2, 2, true},      {0, 1, 768, 512, false},
        {1, 0, 768, 512, false}, {1, 1, 769, 512, false}, {1, 1, 768, 513, false},
        {5, 5, 5, 10, false},    {10, 5, 5, 10, false},   {5, 5, 10, 5, false},
    };
    for (const auto &window : windows) {
        const bool got =
            Truth(Get<WindowSetter>("PluginSetWindow")(window.x1, window.y1, window.x2, window.y2));
        if (got != window.accepted)
            Fail("PluginSetWindow(%ld, %ld, %ld, %ld) answered %s, expected %s", static_cast<long>(window.x1),
                 static_cast<long>(window.y1), static_cast<long>(window.x2), static_cast<long>(window.y2),
                 got ? "true" : "false", window.accepted ? "true" : "false");
    }

    static constexpr struct {
        // The setter takes 3, although PluginIsAValidBinning is expected to answer false for it,
        // so the two tables must not be merged.
        int32_t binning;
        bool accepted;
    } binnings[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {-1, false}};
    for (const auto &binning : binnings) {
        const bool got = Truth(Get<IntSetter>("PluginSetBinning")(binning.binning));
        if (got != binning.accepted)
            Fail("PluginSetBinning(%ld) answered %s, expected %s", static_cast<long>(binning.binning),
                 got ? "true" : "false", binning.accepted ? "true" : "false");
    }

    // NaN needs rows of its own because every ordered comparison with it is false: a setter that
    // refused only value <= 0 would let it through. Infinity is accepted as an exposure time but
    // refused as an emptying delay.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    static constexpr struct {
        const char *entry;
        double value;
        bool accepted;
    } reals[] = {
        {"PluginSetPose", 0.0, false},
        {"PluginSetPose", -1.0, false},
        {"PluginSetPose", nan, false},
        {"PluginSetPose", 0.05, true},
        {"PluginSetPose", 60000.0, true},
        {"PluginSetPose", infinity, true},
        {"PluginSetEmptyingDelay", 0.0, false},
        {"PluginSetEmptyingDelay", -0.5, false},
        {"PluginSetEmptyingDelay", nan, false},
        {"PluginSetEmptyingDelay", 0.01, true},
        {"PluginSetEmptyingDelay", infinity, false}, // it would never end
        {"PluginSetReadingDelay", 0.0, false},
        {"PluginSetReadingDelay", -1.0, false},
        {"PluginSetReadingDelay", nan, false},
        {"PluginSetReadingDelay", 1.0, true},
    };
    for (const auto &setting : reals) {
        const bool got = Truth(Get<RealSetter>(setting.entry)(setting.value));
        if (got != setting.accepted)
            Fail("%s(%g) answered %s, expected %s", setting.entry, setting.value, got ? "true" : "false",
                 setting.accepted ? "true" : "false");
    }
}

// The settings of the capture, as a host gives them before the start.
void Configure() {
    // This setter answers nothing, so there is no result to check here; a port that cannot be used
    // shows only when PluginStartPose is called.
    Get<PortSetter>("PluginSetPort")(0x378);
    // A braced list is evaluated from left to right, so the settings reach the library in the
    // order written here.
    const bool accepted[] = {
        Truth(Get<WindowSetter>("PluginSetWindow")(1, 1, 768, 512)),
        Truth(Get<IntSetter>("PluginSetBinning")(2)),
        Truth(Get<RealSetter>("PluginSetPose")(0.05)),
        Truth(Get<RealSetter>("PluginSetEmptyingDelay")(0.01)),
        Truth(Get<RealSetter>("PluginSetReadingDelay")(1.0)),
    };
    for (const bool each : accepted) {
        if (!each)
            Fail(
                "a capture setting was refused (window 1,1,768,512, binning 2, 0.05 s, delays 0.01 s and 1)");
    }
    // Declares NT for the start that follows. CheckRefusedPort takes the declaration back later
    // for its second readout.
    Get<Action>("PluginIsUsedUnderNT")();
    Get<HourServerSetter>("PluginSetHourServer")(&TimeSource);

    // Refused values leave the settings above in force.
    const bool refused[] = {
        Truth(Get<WindowSetter>("PluginSetWindow")(0, 1, 768, 512)),
        Truth(Get<IntSetter>("PluginSetBinning")(5)),
        Truth(Get<RealSetter>("PluginSetPose")(0.0)),
        Truth(Get<RealSetter>("PluginSetEmptyingDelay")(0.0)),
        Truth(Get<RealSetter>("PluginSetReadingDelay")(0.0)),
    };
    // Only the answers are checked at this point. A refused value that took effect all the same
    // could still show in CheckCapture, for instance as an image that is not 384 by 256.
    for (const bool each : refused) {
        if (each)
            Fail("a refusable capture setting was accepted");
    }
}

// The host's image: row buffers with guard cells past the width, a table of
// their addresses, and the variable holding the table's address.
constexpr uint16_t GuardCell = 0xA5A5;
// A write of up to eight cells past the width lands in memory the row owns, where it can be
// detected. The guard value is 42405, far above the saturation level of 4096, so a pixel value is
// unlikely to pass for it.
constexpr size_t GuardCells = 8;

// Three levels that point into each other: variable holds the address of the table, and the table
// holds the addresses of the rows. PluginReadCCD gets the address of variable. A copied object
// would still point into the original's buffers, so build it in place and do not copy it.
struct HostImage {
    int width;
    int height;
    std::vector<std::vector<uint16_t>> rows;
    std::vector<uint16_t *> table;
    uint16_t **variable;

    // Each row is made at its full size at once, 384 + 8 = 392 cells for the capture, and filled
    // with the guard value throughout. Cells of the image itself that the readout skips therefore
    // keep 42405 and differ from the oracle.
    HostImage(int imageWidth, int imageHeight)
        : width(imageWidth), height(imageHeight),
          rows(static_cast<size_t>(imageHeight),
               std::vector<uint16_t>(static_cast<size_t>(imageWidth) + GuardCells, GuardCell)),
          table(), variable(nullptr) {
        // The rows must not be resized after this, or the addresses stored in the table would
        // dangle.
        for (auto &row : rows)
            table.push_back(row.data());
        // Taken only after the loop, because push_back may move the table while it grows.
        variable = table.data();
    }

    // Looks at the cells to the right of the image only, 384 to 391 in a 384-wide row. A stray
    // write that happens to store the guard value itself goes unnoticed.
    bool GuardsIntact() const {
        for (const auto &row : rows) {
            for (size_t cell = static_cast<size_t>(width); cell < row.size(); ++cell) {
                if (row[cell] != GuardCell)
                    return false;
            }
        }
        return true;
    }
};

struct Pgm {
    int width = 0;
    int height = 0;
    int maxValue = 0;
    std::vector<uint16_t> pixels;
};

// A binary PGM (P5) of 16-bit big-endian samples; false with a message on anything else.
bool ReadPgm(const std::string &path, Pgm &image, std::string &problem) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        problem = "cannot open " + path;
        return false;
    }
    // The whole file is read before any parsing. The loop ends on a read error just as at the end
    // of the file; samples lost that way are caught by the size check further down.
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);

    size_t at = 0;
    // A comment is skipped up to its line break but not past it; the next round takes the line
    // break as ordinary white space. Reaching the end of the data simply ends the loop.
    auto skipSpaceAndComments = [&] {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            } else if (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n') {
                ++at;
            } else {
                break;
            }
        }
    };
    // Answers false, leaving value alone, when the data ends or something other than a digit comes
    // next.
    auto number = [&](int &value) {
        skipSpaceAndComments();
        if (at >= bytes.size() || bytes[at] < '0' || bytes[at] > '9')
            return false;
        value = 0;
        // The limit is tested before each digit, so the largest result is 999999 * 10 + 9 =
        // 9999999, which fits an int.
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && value < 1000000)
            value = value * 10 + (bytes[at++] - '0');
        return true;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '5') {
        problem = path + " is not a binary PGM (P5)";
        return false;
    }
    at = 2;
    // The three calls run in header order, since || evaluates from left to right and each moves at
    // forward. The last condition makes sure there is a byte left for the step over the separator.
    if (!number(image.width) || !number(image.height) || !number(image.maxValue) || at >= bytes.size()) {
        problem = path + ": unreadable PGM header";
        return false;
    }
    ++at; // the single white space character before the samples
    // A PGM stores one byte per sample up to a maximum value of 255 and two bytes above it, so the
    // two-byte decoding below would misread such a file.
    if (image.maxValue < 256) {
        problem = path + ": 8-bit samples, expected 16-bit";
        return false;
    }
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // at was below the size before its last increment, so the subtraction cannot wrap below zero.
    // A 384 by 256 image needs 2 * 98304 = 196608 bytes; surplus bytes after them are accepted.
    if (bytes.size() - at < 2 * count) {
        problem = path + ": fewer samples than the header announces";
        return false;
    }
    image.pixels.resize(count);
    // The high byte comes first: 0x0F followed by 0xA0 gives 0x0FA0, which is 4000.
    for (size_t pixel = 0; pixel < count; ++pixel)
        image.pixels[pixel] = static_cast<uint16_t>(bytes[at + 2 * pixel] << 8 | bytes[at + 2 * pixel + 1]);
    return true;
}

// The virtual camera takes its settings from CORVANE_SIM, a comma-separated
// list of key=value words; oracle=PATH names the file of its oracle image.
std::string OraclePath() {
    // getenv answers null for an unset variable, and a std::string must not be built from null.
    const char *settings = std::getenv("CORVANE_SIM");
    const std::string words = settings ? settings : "";
    size_t start = 0;
    // For "a=1,oracle=x.pgm" the first word spans 0 to 3, the search goes on at 4, and the second
    // word yields "x.pgm". At the last word end is the size, so start becomes size + 1 and the
    // loop ends; with <= an empty string gets one harmless round.
    while (start <= words.size()) {
        size_t end = words.find(',', start);
        if (end == std::string::npos)
            end = words.size();
        const std::string word = words.substr(start, end - start);
        // Searching backwards from position 0 can match only at the very beginning, so this is a
        // prefix test. The first such word wins, and a comma always ends the path.
        if (word.rfind("oracle=", 0) == 0)
            return word.substr(7);
        start = end + 1;
    }
    return {};
}

// Given no oracle path, this host picks one beside it; the virtual camera
// reads its settings when it is loaded, so this comes first.
std::string ArrangeOracle() {
    std::string path = OraclePath();
    if (!path.empty())
        return path;
    char directory[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    path = std::string(directory, length) + "\\corvane-host-test-oracle.pgm";
    const char *settings = std::getenv("CORVANE_SIM");
    // Settings already present are kept and the path is added after a comma: "a=1" becomes
    // "a=1,oracle=...". An unset or empty variable gets no leading comma, which would make an
    // empty first word.
    std::string value = settings && *settings ? std::string(settings) + ",oracle=" + path : "oracle=" + path;
    // Both the C runtime's copy of the environment and the process's own.
    _putenv(("CORVANE_SIM=" + value).c_str());
    SetEnvironmentVariableA("CORVANE_SIM", value.c_str());
    return path;
}

void CheckCapture(const std::string &oraclePath) {
    // Removes what an earlier run may have left. If no new oracle is written during this capture,
    // ReadPgm then fails to open the file instead of comparing with a stale image.
    std::remove(oraclePath.c_str());
    Configure();
    ExpectStamps("before the start", ZeroDateTime, ZeroDateTime);

    // Everything after this needs a running exposure, so a refused start ends the check rather
    // than causing a string of follow-on failures.
    if (!Truth(Get<BoolQuery>("PluginStartPose")())) {
        Fail("PluginStartPose answered false on the virtual camera");
        return;
    }
    if (timeSourceCalls != 1)
        Fail("the start called the time source %d times, expected once", timeSourceCalls);
    ExpectStamps("after the start", TimeSourceStamps[0], ZeroDateTime);

    // The window of 768 by 512 divided by binning 2 on each axis.
    HostImage image(384, 256);
    if (!Truth(Get<ImageReader>("PluginReadCCD")(&image.variable))) {
        Fail("PluginReadCCD answered false on the virtual camera");
        return;
    }
    if (timeSourceCalls != 2)
        Fail("start and readout called the time source %d times, expected twice", timeSourceCalls);
    ExpectStamps("after the readout", TimeSourceStamps[0], TimeSourceStamps[1]);
    if (!image.GuardsIntact())
        Fail("the readout wrote past the 384 cells of a row");

    Pgm oracle;
    std::string problem;
    if (!ReadPgm(oraclePath, oracle, problem)) {
        Fail("oracle image: %s", problem.c_str());
        return;
    }
    // The sizes must agree before the loops run, because they use the capture's bounds to index
    // the oracle's pixels.
    if (oracle.width != image.width || oracle.height != image.height) {
        Fail("the oracle image is %d x %d, the capture %d x %d", oracle.width, oracle.height, image.width,
             image.height);
        return;
    }
    long differing = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint16_t got = image.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            // The oracle is one flat array, row after row: pixel (3, 2) of a 384-wide image is at
            // 2 * 384 + 3 = 771.
            const uint16_t expected =
                oracle.pixels[static_cast<size_t>(y) * static_cast<size_t>(oracle.width) +
                              static_cast<size_t>(x)];
            // The count goes up only for a pixel that differs, and only the first five get a line
            // of their own. With 7 differing pixels there are five such lines and one total; with
            // exactly 5 there is no total.
            if (got != expected && ++differing <= 5)
                Fail("pixel (%d, %d) is %u, the oracle has %u", x, y, got, expected);
        }
    }
    if (differing > 5)
        Fail("%ld pixels differ from the oracle in all", differing);
    std::printf(
        "captured %d x %d, binning 2, through the virtual camera: %ld pixels differ from the oracle\n",
        image.width, image.height, differing);
}

// Unlike CheckCapture, this goes on after a failed check: each call here is expected to be
// refused, so none depends on the success of the one before.
void CheckRefusedPort() {
    Configure();
    if (Truth(Get<BoolQuery>("PluginStartPose")()))
        Fail("PluginStartPose answered true without port access");
    // This also covers the earlier PluginStartPose of the calling-convention pass, since the
    // counter runs from the start of the program.
    if (timeSourceCalls != 0)
        Fail("a refused start called the time source");
    ExpectStamps("after a refused start", ZeroDateTime, ZeroDateTime);

    // Complete row buffers are handed over, so a refusal cannot be put down to a missing image.
    HostImage image(384, 256);
    if (Truth(Get<ImageReader>("PluginReadCCD")(&image.variable)))
        Fail("PluginReadCCD answered true without port access");
    // Undeclared NT: the readout must still refuse before touching the interrupt flag.
    Get<Action>("PluginIsNotUsedUnderNT")();
    if (Truth(Get<ImageReader>("PluginReadCCD")(&image.variable)))
        Fail("PluginReadCCD answered true without port access, NT not declared");
    // The answer is left unchecked; what matters is that the call returns and that the stamps read
    // next are still zero.
    Get<BoolQuery>("PluginStopPose")();
    ExpectStamps("after the refused readouts", ZeroDateTime, ZeroDateTime);
    std::printf("no port access: start and readout refused, process alive\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[2], "capture") != 0 && std::strcmp(argv[2], "noport") != 0)) {
        std::fprintf(stderr, "usage: %s LIBRARY capture|noport\n", argc > 0 ? argv[0] : "corvane-host-test");
        return 2;
    }
    const bool capture = std::strcmp(argv[2], "capture") == 0;
    // Arranged before LoadLibraryA, because a later change to the environment would not reach
    // settings read at load time. The noport mode leaves the path empty and does not use it.
    const std::string oraclePath = capture ? ArrangeOracle() : std::string();

    library = LoadLibraryA(argv[1]);
    if (library == nullptr) {
        std::printf("FAIL: LoadLibrary(%s) failed, error %lu\n", argv[1], GetLastError());
        return 2;
    }
    // Must pass before any use of Get, whose results are called without a null check. A library
    // lacking an entry counts as unusable, hence 2 rather than 1.
    if (!ResolveAll())
        return 2;

    // First, as the only checks that survive a library built with the wrong
    // convention: every typed call below would unbalance this host's stack.
    CheckCallingConvention();
    if (failures != 0) {
        std::printf("%d calling-convention checks failed for %s; no further checks\n", failures, argv[1]);
        return 1;
    }
    // Nothing above started an exposure: the zero date-time.
    ExpectStamps("after loading", ZeroDateTime, ZeroDateTime);
    // By now each entry is known to keep to __stdcall, so this and the later checks can call
    // through the typed prototypes.
    CheckDescription();
    CheckSetters();
    if (capture)
        CheckCapture(oraclePath);
    else
        CheckRefusedPort();

    // No entry may be called after this. Unloading comes before the verdict, so a crash in it
    // cannot follow a printed success line.
    FreeLibrary(library);
    if (failures != 0) {
        std::printf("%d checks failed for %s\n", failures, argv[1]);
        return 1;
    }
    std::printf("all checks passed for %s\n", argv[1]);
    return 0;
}

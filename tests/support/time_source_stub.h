// The host's time source as tests give it to PluginSetHourServer, and the
// stamps read back through the four getters.
//
// Each call of TimeSourceStub::Stamp takes the next seven numbers of one count
// (1, 2, 3 ... from Reset) for year, month, day, hour, minute, second and
// millisecond, so that no two stamps are alike, and writes those of the cells
// it is set to write (a host's time source may fill only some). It notes the
// call and runs the test's hook, if any, from inside it (to see, say, whether
// interrupts are masked at that moment).
#pragma once

#include <corvane/plugin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::test {

// year, month, day, hour, minute, second, millisecond.
using StampCells = std::array<uint16_t, 7>;

class TimeSourceStub {
  public:
    static constexpr uint8_t AllCells = 0x7F; // bit i: cell i is written

    static void Reset(uint8_t cellsWritten = AllCells) { Current() = State{.cellsWritten = cellsWritten}; }
    static void WriteCells(uint8_t cellsWritten) { Current().cellsWritten = cellsWritten; }
    static void OnCall(void (*hook)()) { Current().hook = hook; }

    static void CORVANE_CALL Stamp(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                                   uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
        const std::array<uint16_t *, 7> cells = {year, month, day, hour, minute, second, millisecond};
        ++Current().calls;
        for (size_t cell = 0; cell < cells.size(); ++cell) {
            Current().offered[cell] = Current().next++;
            if (cells[cell] == nullptr)
                ++Current().nullCells;
            else if (Writes(cell))
                *cells[cell] = Current().offered[cell];
        }
        if (Current().hook != nullptr)
            Current().hook();
    }

    static uint64_t Calls() { return Current().calls; }
    // Cells the plug-in handed over as null pointers (it never should).
    static uint64_t NullCells() { return Current().nullCells; }
    // What a stamp that held `before` must hold after one more call.
    static StampCells After(StampCells before) {
        for (size_t cell = 0; cell < before.size(); ++cell) {
            if (Writes(cell))
                before[cell] = Current().offered[cell];
        }
        return before;
    }

  private:
    struct State {
        uint8_t cellsWritten = AllCells;
        uint16_t next = 1;
        uint64_t calls = 0;
        uint64_t nullCells = 0;
        StampCells offered{};
        void (*hook)() = nullptr;
    };
    static bool Writes(size_t cell) { return ((unsigned{Current().cellsWritten} >> cell) & 1u) != 0; }
    static State &Current() {
        static State state;
        return state;
    }
};

inline StampCells BeginStamp() {
    StampCells cells{};
    PluginGetCCDDateBegin(&cells[0], &cells[1], &cells[2]);
    PluginGetCCDTimeBegin(&cells[3], &cells[4], &cells[5], &cells[6]);
    return cells;
}

inline StampCells EndStamp() {
    StampCells cells{};
    PluginGetCCDDateEnd(&cells[0], &cells[1], &cells[2]);
    PluginGetCCDTimeEnd(&cells[3], &cells[4], &cells[5], &cells[6]);
    return cells;
}

} // namespace corvane::test

// The time source and the four getters.
#include <corvane/plugin.h>

#include "plugin/state.h"
#include "recording_link.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using corvane::link::ReadoutResult;
using corvane::link::StartResult;
using corvane::test::Link;
using Cells = std::array<uint16_t, 7>;

// The cells run from year to millisecond, in the order a time source receives its pointers, so a
// stamp can be compared with one literal. They start at 0, so a cell that a getter left alone
// reads 0.
Cells Begin() {
    Cells cells{};
    PluginGetCCDDateBegin(&cells[0], &cells[1], &cells[2]);
    PluginGetCCDTimeBegin(&cells[3], &cells[4], &cells[5], &cells[6]);
    return cells;
}

Cells End() {
    Cells cells{};
    PluginGetCCDDateEnd(&cells[0], &cells[1], &cells[2]);
    PluginGetCCDTimeEnd(&cells[3], &cells[4], &cells[5], &cells[6]);
    return cells;
}

const Cells ZeroDateTime{1899, 12, 30, 0, 0, 0, 0};

// Differs from OtherServer in each of the seven cells, so a mixture of the two stamps cannot pass
// for either.
void CORVANE_CALL FullServer(uint16_t *y, uint16_t *mo, uint16_t *d, uint16_t *h, uint16_t *mi, uint16_t *s,
                             uint16_t *ms) {
    *y = 2026, *mo = 12, *d = 22, *h = 23, *mi = 59, *s = 58, *ms = 123;
}

void CORVANE_CALL OtherServer(uint16_t *y, uint16_t *mo, uint16_t *d, uint16_t *h, uint16_t *mi, uint16_t *s,
                              uint16_t *ms) {
    *y = 2027, *mo = 1, *d = 2, *h = 3, *mi = 4, *s = 5, *ms = 6;
}

// Writes only the date and the second.
void CORVANE_CALL PartialServer(uint16_t *y, uint16_t *mo, uint16_t *d, uint16_t *, uint16_t *, uint16_t *s,
                                uint16_t *) {
    *y = 2030, *mo = 6, *d = 15, *s = 42;
}

class Stamps : public ::testing::Test {
  protected:
    void SetUp() override {
        corvane::plugin::ResetState();
        corvane::test::ResetLink();
        PluginSetPort(0x378);
        ASSERT_TRUE(PluginSetWindow(1, 1, 4, 2));
        ASSERT_TRUE(PluginSetBinning(1));
        ASSERT_TRUE(PluginSetPose(0.01));
        ASSERT_TRUE(PluginSetReadingDelay(1));
        PluginIsUsedUnderNT();
    }

    static bool Start() { return PluginStartPose() == 1; }

    // Two rows of four pixels fit the 4 x 2 window at binning 1. The entry takes the address of a
    // pointer to the row table, hence the extra variable: &rows would point to an array. The rows
    // live on this stack frame, so the pointer kept in Link().rows must not be followed after the
    // return.
    static bool Read() {
        std::array<uint16_t, 4> row0{}, row1{};
        uint16_t *rows[] = {row0.data(), row1.data()};
        uint16_t **image = rows;
        return PluginReadCCD(&image) == 1;
    }
};

TEST_F(Stamps, ZeroDateTimeBeforeAnyStamp) {
    EXPECT_EQ(Begin(), ZeroDateTime);
    EXPECT_EQ(End(), ZeroDateTime);
}

// Changing the source between start and readout shows that each stamp uses the source set at that
// moment, and that the readout leaves the begin stamp alone.
TEST_F(Stamps, StartStampsBeginAndReadoutStampsEnd) {
    PluginSetHourServer(&FullServer);
    ASSERT_TRUE(Start());
    const Cells full{2026, 12, 22, 23, 59, 58, 123};
    EXPECT_EQ(Begin(), full);
    EXPECT_EQ(End(), ZeroDateTime) << "the end stamp waits for the readout";
    PluginSetHourServer(&OtherServer);
    ASSERT_TRUE(Read());
    EXPECT_EQ(Begin(), full);
    EXPECT_EQ(End(), (Cells{2027, 1, 2, 3, 4, 5, 6})) << "the second time source replaced the first";
}

TEST_F(Stamps, FailedStartOrReadoutKeepsItsStamp) {
    // With a working source installed, the zero date below can only mean that no stamp was taken.
    PluginSetHourServer(&FullServer);
    Link().startOutcome = {StartResult::AttentionTimeout, 0};
    EXPECT_FALSE(Start());
    EXPECT_EQ(Begin(), ZeroDateTime);
    Link().readoutOutcome = {ReadoutResult::ReadyTimeout, 1};
    EXPECT_FALSE(Read());
    EXPECT_EQ(End(), ZeroDateTime);
}

// The stored cells are not cleared before a stamp. On a fresh record the unwritten ones read 0;
// after a full stamp the hour 23, minute 59 and millisecond 123 stay while the second goes from 58
// to 42. The repeated starts need no stop or readout in between.
TEST_F(Stamps, PartialTimeSourceKeepsTheOtherCells) {
    PluginSetHourServer(&PartialServer);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Begin(), (Cells{2030, 6, 15, 0, 0, 42, 0}));
    PluginSetHourServer(&FullServer);
    ASSERT_TRUE(Start());
    PluginSetHourServer(&PartialServer);
    ASSERT_TRUE(Start());
    EXPECT_EQ(Begin(), (Cells{2030, 6, 15, 23, 59, 42, 123})) << "cells not written keep the earlier stamp";
}

// A missing time source is no error: both operations still succeed.
TEST_F(Stamps, NoTimeSourceLeavesTheStamps) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Read());
    EXPECT_EQ(Begin(), ZeroDateTime);
    EXPECT_EQ(End(), ZeroDateTime);
}

TEST_F(Stamps, NullCellsAreSkipped) {
    PluginSetHourServer(&FullServer);
    ASSERT_TRUE(Start());
    uint16_t month = 0, minute = 0;
    // The cells on both sides of month are null, so a getter that gave up at the first null would
    // leave it at 0.
    PluginGetCCDDateBegin(nullptr, &month, nullptr);
    PluginGetCCDTimeBegin(nullptr, &minute, nullptr, nullptr);
    PluginGetCCDDateEnd(nullptr, nullptr, nullptr);
    PluginGetCCDTimeEnd(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(minute, 59);
}

} // namespace

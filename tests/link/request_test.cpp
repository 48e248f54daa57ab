// What the link serves: a request outside its contract is refused before the
// port is opened, and the edges of the contract are served.
#include "camera_script.h"
#include "guarded_image.h"
#include "link/exposure.h"
#include "link/readout.h"
#include "link_values.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace corvane::test;
using corvane::link::ExposureRequest;
using corvane::link::ReadoutRequest;
using corvane::link::ReadoutResult;
using corvane::link::StampHook;
using corvane::link::StartResult;
using corvane::link::StopResult;

// The fixture resets the scripted port before each test, and the loops below call SetUp again per
// case because the port's trace, its clock count and a refusal to open are state shared by all
// cases.
class Requests : public ::testing::Test {
  protected:
    void SetUp() override { ScriptedPort::Reset(); }
};

// One row of the start table: a label for failure messages, an edit, and the result expected once
// the edit is applied.
struct StartCase {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. It takes both
    // arguments of StartPose by reference, so a row can spoil the request, the hook, or neither
    // and act on the port instead.
    void (*change)(ExposureRequest &, StampHook &);
    StartResult result;
};

// Checks StartPose against both sides of its limits. Each row edits a fresh copy of WorkedStart,
// so what a row doesn't mention keeps its worked value, binning 2 and 1 s included.
TEST_F(Requests, Starts) {
    // The two long exposures straddle the 24-bit limit of 16777215 ticks, which at 0.003 s a tick
    // is 50331.645 s. 50331.6455 s is about 16777215.17 ticks and rounds down to the limit, while
    // 50331.647 s is about 16777215.67 and rounds up to 16777216, one too many. Truncating instead
    // of rounding would let the second one through.
    const StartCase cases[] = {
        {"port 0", [](ExposureRequest &r, StampHook &) { r.port = 0; }, StartResult::Refused},
        {"control register past 0xFFFF", [](ExposureRequest &r, StampHook &) { r.port = 0xFFFE; },
         StartResult::Refused},
        {"last port base", [](ExposureRequest &r, StampHook &) { r.port = 0xFFFD; }, StartResult::Started},
        {"first column 0", [](ExposureRequest &r, StampHook &) { r.window.x1 = 0; }, StartResult::Refused},
        {"first row 0", [](ExposureRequest &r, StampHook &) { r.window.y1 = 0; }, StartResult::Refused},
        {"column 769", [](ExposureRequest &r, StampHook &) { r.window.x2 = 769; }, StartResult::Refused},
        {"row 513", [](ExposureRequest &r, StampHook &) { r.window.y2 = 513; }, StartResult::Refused},
        {"columns reversed", [](ExposureRequest &r, StampHook &) { r.window.x1 = 10, r.window.x2 = 9; },
         StartResult::Refused},
        {"rows reversed", [](ExposureRequest &r, StampHook &) { r.window.y1 = 10, r.window.y2 = 9; },
         StartResult::Refused},
        {"first column negative", [](ExposureRequest &r, StampHook &) { r.window.x1 = INT32_MIN; },
         StartResult::Refused},
        {"column past 16 bits", [](ExposureRequest &r, StampHook &) { r.window.x2 = 0x10001; },
         StartResult::Refused},
        {"binning 0", [](ExposureRequest &r, StampHook &) { r.window.binning = 0; }, StartResult::Refused},
        {"binning 5", [](ExposureRequest &r, StampHook &) { r.window.binning = 5; }, StartResult::Refused},
        {"binning 17 (same low nibble as 1)", [](ExposureRequest &r, StampHook &) { r.window.binning = 17; },
         StartResult::Refused},
        {"3 columns at binning 4",
         [](ExposureRequest &r, StampHook &) {
             // 3 columns / 4 leaves 0 whole pixels, while 100 rows / 4 gives 25, so the width
             // alone is the reason to refuse.
             r.window = {1, 1, 3, 100, 4};
         },
         StartResult::Refused},
        {"3 rows at binning 4",
         [](ExposureRequest &r, StampHook &) {
             // The same with the axes exchanged: 25 columns of pixels but 0 rows.
             r.window = {1, 1, 100, 3, 4};
         },
         StartResult::Refused},
        {"4 x 4 at binning 4",
         [](ExposureRequest &r, StampHook &) {
             // The smallest window that still yields an image at this binning: 4 / 4 is one pixel
             // each way.
             r.window = {1, 1, 4, 4, 4};
         },
         StartResult::Started},
        {"one pixel at binning 1",
         [](ExposureRequest &r, StampHook &) {
             // Both ends of a window are inclusive, so 768 to 768 is one column, not none. It also
             // puts the first column and row at their upper limits.
             r.window = {768, 512, 768, 512, 1};
         },
         StartResult::Started},
        {"exposure negative", [](ExposureRequest &r, StampHook &) { r.exposureSeconds = -1.0; },
         StartResult::Refused},
        {"exposure NaN", [](ExposureRequest &r, StampHook &) { r.exposureSeconds = NaN; },
         StartResult::Refused},
        {"exposure infinite", [](ExposureRequest &r, StampHook &) { r.exposureSeconds = Inf; },
         StartResult::Refused},
        {"exposure past 24 bits of ticks",
         [](ExposureRequest &r, StampHook &) { r.exposureSeconds = 50331.647; }, StartResult::Refused},
        {"exposure rounding down to 24 bits",
         [](ExposureRequest &r, StampHook &) { r.exposureSeconds = 50331.6455; }, StartResult::Started},
        {"exposure 0", [](ExposureRequest &r, StampHook &) { r.exposureSeconds = 0.0; },
         StartResult::Started},
        {"emptying delay negative", [](ExposureRequest &r, StampHook &) { r.emptyingDelaySeconds = -0.001; },
         StartResult::Refused},
        {"emptying delay NaN", [](ExposureRequest &r, StampHook &) { r.emptyingDelaySeconds = NaN; },
         StartResult::Refused},
        {"emptying delay 0", [](ExposureRequest &r, StampHook &) { r.emptyingDelaySeconds = 0.0; },
         StartResult::Started},
        {"no stamp function", [](ExposureRequest &, StampHook &hook) { hook.take = nullptr; },
         StartResult::Refused},
        {"platform refuses the port", [](ExposureRequest &, StampHook &) { ScriptedPort::RefuseOpen(true); },
         StartResult::PortRefused},
    };
    for (const StartCase &c : cases) {
        // Without this reset the empty-trace and zero-clock checks would see the accesses of the
        // cases before.
        SetUp();
        // Request and hook are copied anew for each case, so an edit such as a null stamp function
        // can't leak into the next row.
        ExposureRequest request = WorkedStart;
        StampHook hook = Stamping;
        // The edit has to run after SetUp, which would undo a refusal set by RefuseOpen, and
        // before the camera script is built, which needs the edited port.
        c.change(request, hook);
        ScriptedPort::SetStatus(AcknowledgingCamera(request.port));
        EXPECT_EQ(corvane::link::StartPose(request, hook).result, c.result) << c.what;
        // A refusal must leave no trace at all, and the clock must not have been read either, so
        // the checks come ahead of any timing.
        if (c.result == StartResult::Refused) {
            EXPECT_TRUE(ScriptedPort::Trace().empty()) << c.what << ":\n" << Describe(ScriptedPort::Trace());
            EXPECT_EQ(ScriptedPort::ClockCalls(), 0u) << c.what;
        } else if (c.result == StartResult::PortRefused) {
            // The attempt to open is itself recorded, so the trace holds exactly that one entry
            // and no register access after it.
            EXPECT_EQ(ScriptedPort::Trace(), std::vector<Access>{Open(request.port)}) << c.what;
        } else {
            // The stamp must be the last access: nothing may touch the port once the start has
            // been stamped.
            EXPECT_EQ(ScriptedPort::Trace().back(), Stamp()) << c.what;
        }
    }
}

// StopPose takes nothing but a port, so its contract is the range of bases. The control register
// sits at base + 2: 0xFFFD + 2 is 0xFFFF and still fits in 16 bits, 0xFFFE + 2 is 0x10000 and does
// not. The lowest base served is 1.
TEST_F(Requests, Stops) {
    const struct {
        uint16_t port;
        StopResult result;
    } cases[] = {{0, StopResult::Refused},
                 {0xFFFE, StopResult::Refused},
                 {0xFFFF, StopResult::Refused},
                 {0xFFFD, StopResult::Sent},
                 {1, StopResult::Sent}};
    for (const auto &c : cases) {
        SetUp();
        ScriptedPort::SetStatus(AcknowledgingCamera(c.port));
        EXPECT_EQ(corvane::link::StopPose(c.port), c.result) << c.port;
        if (c.result == StopResult::Refused) {
            // Only refusals have their trace checked here; for a stop that is sent, the result
            // alone is compared.
            EXPECT_TRUE(ScriptedPort::Trace().empty()) << c.port;
        }
    }
}

// One row of the readout table. The request is written out whole, and the edit covers what
// ReadImage takes besides it.
struct ReadoutCase {
    const char *what;
    // In order: port, width, height, settle reads, interrupt mask, and the exposure's end in ms, 0
    // throughout this table.
    ReadoutRequest request;
    // The row vector and the table pointer are separate parameters because they fail separately: a
    // row can be nulled inside an intact table, or the table pointer itself can be replaced by
    // null.
    void (*change)(std::vector<uint16_t *> &rows, uint16_t *const *&table, StampHook &hook);
    ReadoutResult result;
};

// The edit for rows whose request says it all; it lets the loop call change without testing for
// null.
void Keep(std::vector<uint16_t *> &, uint16_t *const *&, StampHook &) {}

// Checks ReadImage at its limits, which hold for each dimension by itself: 769 x 1 and 1 x 513 are
// refused although they hold few pixels, 768 x 1 and 1 x 512 are read.
TEST_F(Requests, Readouts) {
    const ReadoutCase cases[] = {
        {"port 0", {0, 2, 2, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"status register past 0xFFFF", {0xFFFF, 2, 2, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"width 0", {Base, 0, 2, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"width negative", {Base, -1, 2, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"width 769, past the row buffer", {Base, 769, 1, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"height 0", {Base, 2, 0, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"height 513", {Base, 1, 513, 1, true, 0}, &Keep, ReadoutResult::Refused},
        {"settle count 0", {Base, 2, 2, 0, true, 0}, &Keep, ReadoutResult::Refused},
        {"no row table",
         {Base, 2, 2, 1, true, 0},
         [](std::vector<uint16_t *> &, uint16_t *const *&table, StampHook &) { table = nullptr; },
         ReadoutResult::Refused},
        {"first row missing",
         {Base, 2, 2, 1, true, 0},
         [](std::vector<uint16_t *> &rows, uint16_t *const *&, StampHook &) { rows.front() = nullptr; },
         ReadoutResult::Refused},
        {"last row missing",
         {Base, 2, 2, 1, true, 0},
         [](std::vector<uint16_t *> &rows, uint16_t *const *&, StampHook &) { rows.back() = nullptr; },
         ReadoutResult::Refused},
        {"no stamp function",
         {Base, 2, 2, 1, true, 0},
         [](std::vector<uint16_t *> &, uint16_t *const *&, StampHook &hook) { hook.take = nullptr; },
         ReadoutResult::Refused},
        {"platform refuses the port",
         {Base, 2, 2, 1, true, 0},
         [](std::vector<uint16_t *> &, uint16_t *const *&, StampHook &) { ScriptedPort::RefuseOpen(true); },
         ReadoutResult::PortRefused},
        {"a full row", {Base, 768, 1, 1, true, 0}, &Keep, ReadoutResult::Complete},
        {"a full column", {Base, 1, 512, 1, true, 0}, &Keep, ReadoutResult::Complete},
        {"last port base", {0xFFFD, 2, 2, 1, true, 0}, &Keep, ReadoutResult::Complete},
    };
    for (const ReadoutCase &c : cases) {
        SetUp();
        // Only the buffer is raised to at least one cell; the request keeps its 0 or -1, so the
        // link still sees the bad size.
        const int32_t width = c.request.width < 1 ? 1 : c.request.width;
        const int32_t height = c.request.height < 1 ? 1 : c.request.height;
        GuardedImage image(width, height);
        // The table points into the image's own row vector, so an entry nulled through Rows() is
        // seen through it. An edit must not resize that vector, or this pointer could dangle.
        uint16_t *const *table = image.Rows().data();
        StampHook hook = Stamping;
        c.change(image.Rows(), table, hook);
        ScriptedPort::SetStatus(PixelCamera(c.request.port, {0x80, 0xC0, 0x90, 0xA0}));
        const corvane::link::ReadoutOutcome outcome = corvane::link::ReadImage(c.request, table, hook);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        // Both kinds of failure must leave the image alone and complete no rows; they differ only
        // in the trace, empty for a refusal and a lone open for a refused port. For the missing
        // last row this means the whole table is checked up front, not row by row while pixels
        // arrive.
        if (c.result != ReadoutResult::Complete) {
            const std::vector<Access> opened{Open(c.request.port)};
            EXPECT_EQ(outcome.rowsCompleted, 0) << c.what;
            EXPECT_EQ(ScriptedPort::Trace(),
                      c.result == ReadoutResult::Refused ? std::vector<Access>{} : opened)
                << c.what << ":\n"
                << Describe(ScriptedPort::Trace());
            EXPECT_TRUE(image.Untouched()) << c.what;
        } else {
            EXPECT_EQ(outcome.rowsCompleted, c.request.height) << c.what;
            for (size_t row = 0; row < image.Rows().size(); ++row) {
                // The readings' upper nibbles 8, C, 9, A become 0, 4, 1, 2 with the top bit
                // inverted, and the fourth reading goes above the third, giving 0x0421. The four
                // nibbles differ, so readings taken in the wrong order would show.
                EXPECT_EQ(image.Row(row), std::vector<uint16_t>(static_cast<size_t>(image.Width()), 0x0421))
                    << c.what << ", row " << row;
            }
            // Matters most for the full row of 768, the widest served, where one pixel too many
            // would land outside the row.
            EXPECT_TRUE(image.GuardsIntact()) << c.what << ": written outside the host's image";
        }
    }
}

} // namespace

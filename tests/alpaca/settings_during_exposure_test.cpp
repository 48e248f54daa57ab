// A setting sent while an exposure runs is refused as InvalidOperation and not
// taken: what a client reads (BinX, NumX, MaxADU, ...) describes the next image.
#include "fixture.h"

namespace corvane::alpaca::test {
namespace {

struct SettingRow {
    const char *member; // PUT and GET name
    const char *form;   // a value the camera takes when idle, other than the one in force
    int before;         // the value in force during the exposure
};

const SettingRow settingTable[] = {
    {"binx", "BinX=2", 1},
    {"biny", "BinY=2", 1},
    {"startx", "StartX=8", 0},
    {"starty", "StartY=8", 0},
    {"numx", "NumX=64", 768},
    {"numy", "NumY=64", 512},
    {"readoutmode", "ReadoutMode=0", 0},
};

TEST_F(ServerTest, ASettingSentDuringAnExposureIsRefusedAndNotTaken) {
    Start();
    client().Connect();
    const json maxAdu = client().Value("maxadu");
    client().Call("startexposure", "Duration=3600&Light=true");
    ASSERT_TRUE(WaitForState(Exposing));
    for (const SettingRow &row : settingTable) {
        SCOPED_TRACE(row.member);
        const json reply = client().PutMember(row.member, row.form);
        EXPECT_EQ(reply["ErrorNumber"], InvalidOperation) << reply["ErrorMessage"];
        EXPECT_NE(reply["ErrorMessage"], "");
        EXPECT_EQ(client().Value(row.member), row.before);
    }
    EXPECT_EQ(client().Value("maxadu"), maxAdu);
    EXPECT_EQ(client().Value("camerastate"), Exposing) << "the exposure goes on";

    // Once it is aborted, the same settings are taken.
    client().Call("abortexposure");
    for (const SettingRow &row : settingTable) {
        SCOPED_TRACE(row.member);
        const json reply = client().PutMember(row.member, row.form);
        EXPECT_EQ(reply["ErrorNumber"], 0) << reply["ErrorMessage"];
    }
    EXPECT_EQ(client().Value("binx"), 2);
    EXPECT_EQ(client().Value("numx"), 64);
}

} // namespace
} // namespace corvane::alpaca::test

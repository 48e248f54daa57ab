// Exposures over HTTP on the virtual camera: the state machine, aborts, the
// checks of startexposure, and images equal to the camera's own.
#include "fixture.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <thread>

namespace corvane::alpaca::test {
namespace {

struct Phase {
    int state;
    bool imageReady;
    int percent;
};

Phase Sample(Client &client) {
    const json state = client.Value("devicestate");
    Phase phase{-1, false, -1};
    for (const json &item : state) {
        if (item["Name"] == "CameraState")
            phase.state = item["Value"];
        else if (item["Name"] == "ImageReady")
            phase.imageReady = item["Value"];
        else if (item["Name"] == "PercentCompleted")
            phase.percent = item["Value"];
    }
    return phase;
}

// Seconds since the epoch of "YYYY-MM-DDThh:mm:ss.sss", UTC.
double EpochSeconds(const std::string &stamp) {
    std::tm parts{};
    if (sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return 0;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<double>(timegm(&parts)) + std::atof(stamp.c_str() + 19);
}

TEST_F(ServerTest, ExposureGoesExposingReadingIdleWithTheImageReadyOnlyAtTheEnd) {
    // A 256 x 128 subframe whose readout stands halfway until the client has
    // seen it there, however slow the machine.
    Start(HoldAt(128 * 128));
    client().Connect();
    client().Call("numx", "NumX=256");
    client().Call("numy", "NumY=128");
    const double sent =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    client().Call("startexposure", "Duration=1.0004&Light=true");
    const Phase first = Sample(client());
    EXPECT_TRUE(first.state == Waiting || first.state == Exposing) << first.state;
    EXPECT_FALSE(first.imageReady);

    std::vector<Phase> phases{first};
    bool sawHeld = false;
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < guard;) {
        const bool held = Held();
        const Phase phase = Sample(client());
        phases.push_back(phase);
        if (phase.state == Idle)
            break;
        // A sample taken while the readout stood: the readout may go on.
        if (held && phase.state == Reading) {
            sawHeld = true;
            Release();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawHeld);
    ASSERT_EQ(phases.back().state, Idle);
    EXPECT_TRUE(phases.back().imageReady) << "Idle comes with the image";
    EXPECT_EQ(phases.back().percent, 100);

    bool sawReading = false;
    for (std::size_t i = 0; i + 1 < phases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(phases[i].imageReady);
        EXPECT_TRUE(phases[i].state == Waiting || phases[i].state == Exposing || phases[i].state == Reading);
        EXPECT_GE(phases[i].percent, 0);
        EXPECT_LE(phases[i].percent, 100);
        // PercentCompleted counts the exposure, then the readout, from 0 each.
        if (i > 0 && phases[i].state == phases[i - 1].state) {
            EXPECT_GE(phases[i].percent, phases[i - 1].percent) << "PercentCompleted goes back";
        }
        if (phases[i].state == Reading)
            sawReading = true;
        if (i > 0 && phases[i - 1].state == Reading) {
            EXPECT_NE(phases[i].state, Exposing) << "no way back from Reading";
        }
    }
    EXPECT_TRUE(sawReading);
    const double idleSeen =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    // The exposure the camera counted: whole ticks of 3 ms.
    EXPECT_DOUBLE_EQ(client().Value("lastexposureduration").get<double>(), 0.999);
    const std::string start = client().Value("lastexposurestarttime");
    ASSERT_EQ(start.size(), 23u) << start;
    EXPECT_EQ(start[4], '-');
    EXPECT_EQ(start[10], 'T');
    EXPECT_EQ(start[19], '.');
    // The exposure began after it was asked for (the stamp has whole
    // milliseconds) and before its image was there.
    EXPECT_GE(EpochSeconds(start), sent - 0.001) << start;
    EXPECT_LE(EpochSeconds(start), idleSeen) << start;
    // The image stays until the next exposure.
    EXPECT_EQ(client().Value("imageready"), true);
    EXPECT_EQ(client().GetMember("imagearray")["ErrorNumber"], 0);
    EXPECT_EQ(client().Value("imageready"), true);
}

TEST_F(ServerTest, AbortInEachPhaseReturnsToIdleWithoutAnImage) {
    // Full frames stand at pixel 200000 of their 393216; the 2 x 2 frame at
    // the end has 98304 and never gets there.
    Start(HoldAt(200000));
    client().Connect();
    // Idle: nothing to abort.
    client().Call("abortexposure");
    EXPECT_EQ(client().Value("camerastate"), Idle);

    // Exposing. PercentCompleted moves as the exposure goes on: 30 s leave
    // any client the time to see it.
    client().Call("startexposure", "Duration=30&Light=true");
    ASSERT_TRUE(WaitForState(Exposing));
    const int startedAt = Sample(client()).percent;
    ASSERT_TRUE(client().WaitUntil(
        "percentcompleted", [&](const json &value) { return value > startedAt; }, std::chrono::seconds(29)));
    EXPECT_EQ(client().Value("camerastate"), Exposing);
    client().Call("abortexposure");
    EXPECT_EQ(client().Value("camerastate"), Idle);
    EXPECT_EQ(client().Value("imageready"), false);
    EXPECT_EQ(client().GetMember("imagearray")["ErrorNumber"], InvalidOperation);

    // Reading.
    client().Call("startexposure", "Duration=0.01&Light=true");
    ASSERT_TRUE(WaitForHold());
    ASSERT_TRUE(WaitForState(Reading));
    client().Call("abortexposure");
    EXPECT_EQ(client().Value("camerastate"), Idle);
    EXPECT_EQ(client().Value("imageready"), false);

    // While the aborted readout drains (it stands until released): taken, and
    // waiting for the camera. (Until the session's word that the camera is
    // taken comes through, the server may show Exposing for a moment.)
    client().Call("startexposure", "Duration=0.01&Light=true");
    EXPECT_TRUE(WaitForState(Waiting));
    client().Call("abortexposure");
    EXPECT_EQ(client().Value("camerastate"), Idle);
    EXPECT_EQ(client().Value("imageready"), false);
    Release();

    // And the camera still delivers whole images after all that.
    SetFrame(2, 0, 0, 384, 256);
    client().Call("startexposure", "Duration=0.01&Light=true");
    ASSERT_TRUE(client().WaitUntil("imageready", [](const json &value) { return value == true; }));
    const std::optional<OracleImage> oracle = ReadOracle(OraclePath());
    ASSERT_TRUE(oracle);
    EXPECT_EQ(oracle->width, 384);
    const json image = client().GetMember("imagearray");
    ASSERT_EQ(image["Value"].size(), 384u);
    EXPECT_EQ(image["Value"][383][255], oracle->At(383, 255));
}

TEST_F(ServerTest, ASecondStartWhileBusyIsRefusedAndTheFirstGoesOn) {
    // The first frame's readout stands at pixel 1000 until the later starts
    // have been answered: busy however slow the machine.
    Start(HoldAt(1000));
    client().Connect();
    client().Call("startexposure", "Duration=0.3&Light=true");
    const json second = client().PutMember("startexposure", "Duration=0.3&Light=true");
    EXPECT_EQ(second["ErrorNumber"], InvalidOperation);
    EXPECT_NE(second["ErrorMessage"], "");
    ASSERT_TRUE(WaitForHold());
    EXPECT_EQ(client().PutMember("startexposure", "Duration=0.3&Light=true")["ErrorNumber"], InvalidOperation)
        << "refused while it reads out too";
    Release();
    ASSERT_TRUE(client().WaitUntil("imageready", [](const json &value) { return value == true; }));
    EXPECT_DOUBLE_EQ(client().Value("lastexposureduration").get<double>(), 0.3);
}

struct StartRow {
    int bin;
    int startX, startY, numX, numY;
    const char *duration;
    bool light;
    int error;
};

// Per binning: the binned sensor is 768/b x 512/b (integer division), the
// subframe is checked against it at startexposure.
std::vector<StartRow> StartTable() {
    std::vector<StartRow> rows;
    for (const int b : {1, 2, 3, 4}) {
        const int w = 768 / b;
        const int h = 512 / b;
        const std::vector<StartRow> perBin = {
            {b, 0, 0, w, h, "0.01", true, 0},                // the whole binned sensor
            {b, 0, 0, w + 1, h, "0.01", true, InvalidValue}, // one column past
            {b, 0, 0, w, h + 1, "0.01", true, InvalidValue}, // one row past
            {b, w - 1, h - 1, 1, 1, "0.01", true, 0},        // the last binned pixel
            {b, w, 0, 1, 1, "0.01", true, InvalidValue},     // starting past the last column
            {b, 0, h, 1, 1, "0.01", true, InvalidValue},     // starting past the last row
            {b, w + 1, 0, 4, 4, "0.01", true, InvalidValue}, // a start past the sensor
            {b, -1, 0, 2, 2, "0.01", true, InvalidValue},
            {b, 0, -1, 2, 2, "0.01", true, InvalidValue},
            {b, 0, 0, 0, 1, "0.01", true, InvalidValue},
            {b, 0, 0, 1, 0, "0.01", true, InvalidValue},
            {b, 0, 0, -3, 2, "0.01", true, InvalidValue},
            {b, 1, 1, w - 1, h - 1, "0.01", true, 0},
            {b, 2, 0, w - 1, h, "0.01", true, InvalidValue},
            {b, 0, 0, 4, 4, "1", true, 0}, // the 4 x 4 subframe checkers time
        };
        rows.insert(rows.end(), perBin.begin(), perBin.end());
    }
    // Durations, at binning 1 on the whole sensor.
    const std::vector<StartRow> durations = {
        {1, 0, 0, 768, 512, "-1", true, InvalidValue},
        {1, 0, 0, 768, 512, "-1", false, InvalidValue},
        {1, 0, 0, 768, 512, "0", true, InvalidValue}, // a light frame needs a tick
        {1, 0, 0, 768, 512, "0", false, 0},           // a dark or bias frame gets the shortest
        {1, 0, 0, 768, 512, "0.002", true, InvalidValue},
        {1, 0, 0, 768, 512, "0.002", false, 0},
        {1, 0, 0, 768, 512, "0.003", true, 0},
        {1, 0, 0, 768, 512, "50331.645", true, 0},
        {1, 0, 0, 768, 512, "50331.646", true, InvalidValue},
        {1, 0, 0, 768, 512, "1e10", false, InvalidValue},
        {1, 0, 0, 768, 512, "2", false, 0},
    };
    rows.insert(rows.end(), durations.begin(), durations.end());
    return rows;
}

TEST_F(ServerTest, StartExposureChecksTheSubframeAtEveryBinningAndTheDuration) {
    Start();
    client().Connect();
    for (const StartRow &row : StartTable()) {
        SCOPED_TRACE("bin " + std::to_string(row.bin) + " start " + std::to_string(row.startX) + "," +
                     std::to_string(row.startY) + " size " + std::to_string(row.numX) + "x" +
                     std::to_string(row.numY) + " duration " + row.duration +
                     (row.light ? " light" : " dark"));
        SetFrame(row.bin, row.startX, row.startY, row.numX, row.numY);
        const json reply =
            client().PutMember("startexposure", std::string("Duration=") + row.duration +
                                                    "&Light=" + (row.light ? "true" : "false"));
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["ErrorNumber"], row.error) << reply["ErrorMessage"];
        if (row.error != 0) {
            EXPECT_NE(reply["ErrorMessage"], "");
            EXPECT_EQ(client().Value("camerastate"), Idle) << "a refused start leaves the camera idle";
            continue;
        }
        // Taken: the camera is at it, or (a short frame on a slow machine) done.
        const json state = client().Value("camerastate");
        EXPECT_TRUE(state != Idle || client().Value("imageready") == true) << state;
        client().Call("abortexposure");
    }
    // The binning must be the same both ways.
    client().Call("binx", "BinX=2");
    client().Call("biny", "BinY=1");
    client().Call("numx", "NumX=4");
    client().Call("numy", "NumY=4");
    EXPECT_EQ(client().PutMember("startexposure", "Duration=1&Light=true")["ErrorNumber"], InvalidOperation);
}

struct ImageRow {
    int bin;
    int startX, startY, numX, numY;
    int left, top; // where the subframe lies in the image the camera read
};

const ImageRow imageTable[] = {
    {1, 0, 0, 768, 512, 0, 0},
    {2, 10, 20, 100, 50, 0, 0},
    {3, 0, 0, 256, 170, 0, 0},
    {4, 150, 100, 42, 28, 0, 0}, // the binned sensor's bottom right corner
    // One pixel wide or high at binning 1: the camera reads two, on the side
    // that stays on the sensor, and the client gets its own.
    {1, 767, 511, 1, 1, 1, 1},
    {1, 0, 5, 1, 7, 0, 0},
    {1, 300, 0, 9, 1, 0, 0},
};

void ExpectImageEqualsOracle(const json &values, const std::string &bytes, const OracleImage &oracle,
                             const ImageRow &row) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(row.numX));
    ASSERT_GE(oracle.width, row.left + row.numX);
    ASSERT_GE(oracle.height, row.top + row.numY);
    // imagebytes: eleven little-endian 32-bit fields, then UInt16 column after column.
    ASSERT_EQ(bytes.size(), 44u + 2u * static_cast<std::size_t>(row.numX * row.numY));
    const auto field = [&](int index) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(index * 4 + i)]);
        return value;
    };
    EXPECT_EQ(field(0), 1u);  // metadata version
    EXPECT_EQ(field(1), 0u);  // error
    EXPECT_EQ(field(4), 44u); // data start
    EXPECT_EQ(field(5), 2u);  // image element type Int32
    EXPECT_EQ(field(6), 8u);  // transmission element type UInt16
    EXPECT_EQ(field(7), 2u);  // rank
    EXPECT_EQ(field(8), static_cast<uint32_t>(row.numX));
    EXPECT_EQ(field(9), static_cast<uint32_t>(row.numY));
    EXPECT_EQ(field(10), 0u);
    int mismatches = 0;
    std::size_t offset = 44;
    for (int x = 0; x < row.numX; ++x) {
        ASSERT_EQ(values[static_cast<std::size_t>(x)].size(), static_cast<std::size_t>(row.numY));
        for (int y = 0; y < row.numY; ++y, offset += 2) {
            const uint16_t expected = oracle.At(row.left + x, row.top + y);
            const auto sent = static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
            mismatches += values[static_cast<std::size_t>(x)][static_cast<std::size_t>(y)] != expected;
            mismatches += sent != expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(ServerTest, ImagesAreTheCamerasOwnInBothFormats) {
    Start();
    client().Connect();
    for (const ImageRow &row : imageTable) {
        SCOPED_TRACE("bin " + std::to_string(row.bin) + " start " + std::to_string(row.startX) + "," +
                     std::to_string(row.startY) + " size " + std::to_string(row.numX) + "x" +
                     std::to_string(row.numY));
        SetFrame(row.bin, row.startX, row.startY, row.numX, row.numY);
        client().Call("startexposure", "Duration=0.05&Light=true");
        ASSERT_TRUE(client().WaitUntil("imageready", [](const json &value) { return value == true; }));
        const std::optional<OracleImage> oracle = ReadOracle(OraclePath());
        ASSERT_TRUE(oracle);

        const Reply jsonReply = client().Get("/api/v1/camera/0/imagearray", "ClientTransactionID=21");
        ASSERT_EQ(jsonReply.status, 200);
        EXPECT_EQ(jsonReply.contentType, "application/json");
        EXPECT_EQ(jsonReply.body.rfind(R"({"Type":2,"Rank":2,"Value":[[)", 0), 0u);
        const json parsed = jsonReply.Json();
        EXPECT_EQ(parsed["ClientTransactionID"], 21);
        EXPECT_EQ(parsed["ErrorNumber"], 0);

        const Reply bytesReply = client().Get("/api/v1/camera/0/imagearray", "ClientTransactionID=22",
                                              "application/imagebytes, application/json");
        ASSERT_EQ(bytesReply.status, 200);
        EXPECT_EQ(bytesReply.contentType, "application/imagebytes");
        ExpectImageEqualsOracle(parsed["Value"], bytesReply.body, *oracle, row);

        // The deprecated variant carries the same image.
        EXPECT_EQ(client().GetMember("imagearrayvariant")["Value"], parsed["Value"]);
    }
}

TEST_F(ServerTest, AMissingCameraIsReportedAtConnectWithTheSessionsMessage) {
    Start("fault=no-camera");
    const json reply = client().PutMember("connected", "Connected=true");
    EXPECT_EQ(reply["ErrorNumber"], CameraNotFound);
    const std::string message = reply["ErrorMessage"];
    EXPECT_NE(message.find("0x378"), std::string::npos) << message;
    EXPECT_EQ(client().Value("connected"), false);

    // The V4 connect returns at once and Connecting reports the failure, once.
    client().Call("connect");
    json connecting;
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < guard;) {
        connecting = client().GetMember("connecting");
        if (connecting["ErrorNumber"] != 0 || connecting["Value"] == false)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(connecting["ErrorNumber"], CameraNotFound);
    EXPECT_EQ(connecting["ErrorMessage"], message);
    EXPECT_EQ(client().Value("connecting"), false);
    EXPECT_EQ(client().Value("connected"), false);
}

TEST_F(ServerTest, AReadoutThatStopsLeavesTheErrorStateAndNoImage) {
    Start("fault=stall-after:1000");
    client().Connect();
    client().Call("startexposure", "Duration=0.01&Light=true");
    ASSERT_TRUE(WaitForState(Error));
    EXPECT_EQ(client().Value("imageready"), false);
    const json image = client().GetMember("imagearray");
    EXPECT_EQ(image["ErrorNumber"], FrameFailed);
    EXPECT_NE(image["ErrorMessage"], "");
    // Abort clears the error; the camera can be asked again.
    client().Call("abortexposure");
    EXPECT_EQ(client().Value("camerastate"), Idle);
}

} // namespace
} // namespace corvane::alpaca::test

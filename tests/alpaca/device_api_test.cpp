// The device API over HTTP: every member's answer, connected and not, the
// envelope, the management API, bad requests, many clients at once.
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

namespace corvane::alpaca::test {
namespace {

// One GET and its expected answer. Rows that expect an error carry a null value, which CheckMember
// does not compare.
struct MemberRow {
    const char *member;
    json value;    // the Value expected when error is 0
    int error = 0; // the ErrorNumber expected
};

// Connected, nothing taken yet, binning 1.
const MemberRow connectedTable[] = {
    {"connected", true},
    {"connecting", false},
    {"description", "Corvane 12 bits CCD camera, 768 x 512, on the parallel port"},
    {"driverversion", CORVANE_DRIVER_VERSION},
    {"interfaceversion", 4},
    {"name", "Corvane 12 bits"},
    {"supportedactions", json::array()},
    {"bayeroffsetx", nullptr, NotImplemented},
    {"bayeroffsety", nullptr, NotImplemented},
    {"binx", 1},
    {"biny", 1},
    {"camerastate", Idle},
    {"cameraxsize", 768},
    {"cameraysize", 512},
    {"canabortexposure", true},
    {"canasymmetricbin", false},
    {"canfastreadout", false},
    {"cangetcoolerpower", false},
    {"canpulseguide", false},
    {"cansetccdtemperature", false},
    {"canstopexposure", false},
    {"ccdtemperature", nullptr, NotImplemented},
    {"cooleron", nullptr, NotImplemented},
    {"coolerpower", nullptr, NotImplemented},
    {"electronsperadu", nullptr, NotImplemented},
    {"exposuremax", 50331.645},
    {"exposuremin", 0.003},
    {"exposureresolution", 0.003},
    {"fastreadout", nullptr, NotImplemented},
    {"fullwellcapacity", nullptr, NotImplemented},
    {"gain", nullptr, NotImplemented},
    {"gainmax", nullptr, NotImplemented},
    {"gainmin", nullptr, NotImplemented},
    {"gains", nullptr, NotImplemented},
    {"hasshutter", false},
    {"heatsinktemperature", nullptr, NotImplemented},
    {"imagearray", nullptr, InvalidOperation},
    {"imagearrayvariant", nullptr, InvalidOperation},
    {"imageready", false},
    {"ispulseguiding", false},
    {"lastexposureduration", nullptr, InvalidOperation},
    {"lastexposurestarttime", nullptr, InvalidOperation},
    {"maxadu", 4095},
    {"maxbinx", 4},
    {"maxbiny", 4},
    {"numx", 768},
    {"numy", 512},
    {"offset", nullptr, NotImplemented},
    {"offsetmax", nullptr, NotImplemented},
    {"offsetmin", nullptr, NotImplemented},
    {"offsets", nullptr, NotImplemented},
    {"percentcompleted", 0},
    {"pixelsizex", 9.0},
    {"pixelsizey", 9.0},
    {"readoutmode", 0},
    {"readoutmodes", json::array({"Normal"})},
    {"sensorname", ""},
    {"sensortype", 0},
    {"setccdtemperature", nullptr, NotImplemented},
    {"startx", 0},
    {"starty", 0},
    {"subexposureduration", nullptr, NotImplemented},
};

// Before any connect: what a client may ask of any device answers, the
// camera's own members do not.
const MemberRow disconnectedTable[] = {
    {"connected", false},
    {"connecting", false},
    {"description", "Corvane 12 bits CCD camera, 768 x 512, on the parallel port"},
    {"interfaceversion", 4},
    {"name", "Corvane 12 bits"},
    {"supportedactions", json::array()},
    {"binx", nullptr, NotConnected},
    {"camerastate", nullptr, NotConnected},
    {"cameraxsize", nullptr, NotConnected},
    {"canabortexposure", nullptr, NotConnected},
    {"devicestate", nullptr, NotConnected},
    {"imagearray", nullptr, NotConnected},
    {"imageready", nullptr, NotConnected},
    {"percentcompleted", nullptr, NotConnected},
    {"gain", nullptr, NotImplemented}, // missing whatever the state
    {"ccdtemperature", nullptr, NotImplemented},
};

// Checks the whole envelope of one answer as well as its value. An ASSERT that fails here leaves
// only this function, so the caller's loop goes on with the next row.
void CheckMember(Client &client, const MemberRow &row) {
    SCOPED_TRACE(row.member);
    // The transaction ID must come back as 77, on errors as on success.
    const json reply = client.GetMember(row.member, "ClientID=3&ClientTransactionID=77");
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ClientTransactionID"], 77);
    EXPECT_GT(reply["ServerTransactionID"].get<int64_t>(), 0);
    EXPECT_EQ(reply["ErrorNumber"], row.error) << reply["ErrorMessage"];
    // Value must be present even beside an error. It is checked before the const object is
    // indexed, which cannot add a missing key.
    ASSERT_TRUE(reply.contains("Value"));
    if (row.error == 0) {
        EXPECT_EQ(reply["ErrorMessage"], "");
        EXPECT_EQ(reply["Value"], row.value);
    } else {
        EXPECT_NE(reply["ErrorMessage"], "");
    }
}

// Both tables run against one server, the disconnected one first, because Connect changes the
// expected answers: binx goes from NotConnected to 1.
TEST_F(ServerTest, EveryMemberAnswersAsTheCameraIs) {
    Start();
    for (const MemberRow &row : disconnectedTable)
        CheckMember(client(), row);
    client().Connect();
    for (const MemberRow &row : connectedTable)
        CheckMember(client(), row);
    // Only the beginning of driverinfo is compared, with the blank after the name, so the text
    // behind it may change freely. It has no row in connectedTable for that reason; devicestate is
    // examined in a test of its own.
    EXPECT_EQ(client().Value("driverinfo").get<std::string>().rfind("corvane-alpaca ", 0), 0u);
}

// One PUT and the ErrorNumber it must give; 0 means the camera accepts it.
struct PutRow {
    const char *member;
    const char *form;
    int error;
};

// The rows run in order on one connected camera, so earlier settings last into later rows. BinX=1
// undoes the BinX=4 before it, and NumX=768 and StartX=0 undo the out-of-range frame. A new row
// that changes the state should put it back as well.
const PutRow putTable[] = {
    {"binx", "BinX=2", 0},
    {"binx", "BinX=3", 0},
    {"binx", "BinX=4", 0},
    {"binx", "BinX=1", 0},
    {"binx", "BinX=0", InvalidValue},
    {"binx", "BinX=5", InvalidValue},
    {"biny", "BinY=-1", InvalidValue},
    {"biny", "BinY=5", InvalidValue},
    {"biny", "BinY=1", 0},
    {"readoutmode", "ReadoutMode=0", 0},
    {"readoutmode", "ReadoutMode=1", InvalidValue},
    {"numx", "NumX=769", 0}, // checked at startexposure
    {"startx", "StartX=-5", 0},
    {"numx", "NumX=768", 0},
    {"startx", "StartX=0", 0},
    {"abortexposure", "", 0}, // idle: nothing to abort, no error
    {"cooleron", "CoolerOn=true", NotImplemented},
    {"fastreadout", "FastReadout=true", NotImplemented},
    {"gain", "Gain=1", NotImplemented},
    {"offset", "Offset=1", NotImplemented},
    {"setccdtemperature", "SetCCDTemperature=-10", NotImplemented},
    {"subexposureduration", "SubExposureDuration=1", NotImplemented},
    {"pulseguide", "Direction=0&Duration=0", NotImplemented},
    {"stopexposure", "", NotImplemented},
    {"action", "Action=x&Parameters=", NotImplemented},
    {"commandblind", "Command=x&Raw=true", NotImplemented},
    {"commandbool", "Command=x&Raw=true", NotImplemented},
    {"commandstring", "Command=x&Raw=true", NotImplemented},
};

// The setters are tried before the connection and again after it, then the effect of binning on
// MaxADU is read back.
TEST_F(ServerTest, SettersAndMethodsAcceptWhatTheCameraTakes) {
    Start();
    // These three are sound requests, so the missing connection alone accounts for the error. Were
    // the HTTP request itself to fail, PutMember would give null and the comparison would fail
    // too.
    EXPECT_EQ(client().PutMember("binx", "BinX=2")["ErrorNumber"], NotConnected);
    EXPECT_EQ(client().PutMember("startexposure", "Duration=1&Light=true")["ErrorNumber"], NotConnected);
    EXPECT_EQ(client().PutMember("abortexposure")["ErrorNumber"], NotConnected);
    client().Connect();
    for (const PutRow &row : putTable) {
        SCOPED_TRACE(std::string(row.member) + " " + row.form);
        // For a row with an empty form the body becomes "&ClientTransactionID=9": the server has
        // to pass over the empty first field and still echo the 9.
        const json reply = client().PutMember(row.member, std::string(row.form) + "&ClientTransactionID=9");
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["ErrorNumber"], row.error) << reply["ErrorMessage"];
        EXPECT_EQ(reply["ClientTransactionID"], 9);
        // A PUT answer has no Value key at all, where a GET answer has one even on error.
        EXPECT_FALSE(reply.contains("Value"));
        // Compares two truths, so it covers both directions: success must have an empty message,
        // and an error must have some text.
        EXPECT_EQ(reply["ErrorMessage"] == "", row.error == 0);
    }
    // The last accepted NumX in the table was 768, and none of the rows after it may have changed
    // it.
    EXPECT_EQ(client().Value("numx"), 768);
    // MaxADU follows the binning: binned sums run past 12 bits.
    client().Call("binx", "BinX=2");
    // Only BinX is set, yet the limit grows fourfold: binning 2 applies in both directions, so
    // four pixels of at most 4095 sum to at most 16380.
    EXPECT_EQ(client().Value("maxadu"), 4 * 4095);
    client().Call("binx", "BinX=4");
    // At binning 4, sixteen pixels could sum to 65520, but the expected limit stops at 16383,
    // which is 2^14 - 1.
    EXPECT_EQ(client().Value("maxadu"), 16383);
}

// Goes through both ways of connecting: the connected property first, then the connect and
// disconnect methods.
TEST_F(ServerTest, DisconnectAndConnectAgainStartsFromTheDefaults) {
    Start();
    client().Connect();
    // None of these numbers is 1, 0 or 768, so a setting that outlived the disconnect would show
    // in the checks below.
    SetFrame(2, 3, 4, 5, 6);
    client().Call("connected", "Connected=false");
    EXPECT_EQ(client().Value("connected"), false);
    // GetMember and not Value, because Value turns every error into null and would hide which one
    // it was.
    EXPECT_EQ(client().GetMember("binx")["ErrorNumber"], NotConnected);
    // The V4 pair: connect returns at once, Connecting tells when it is done.
    client().Call("connect");
    // A failed poll hands the predicate null, which is not equal to false, so it cannot pass for a
    // finished connection. The ASSERT stops the test here, as the reads below need the camera
    // connected.
    ASSERT_TRUE(client().WaitUntil("connecting", [](const json &value) { return value == false; }));
    EXPECT_EQ(client().Value("connected"), true);
    EXPECT_EQ(client().Value("binx"), 1);
    EXPECT_EQ(client().Value("startx"), 0);
    EXPECT_EQ(client().Value("numx"), 768);
    client().Call("disconnect");
    // Unlike after connect, there is no polling: the very next request must already find the
    // camera disconnected.
    EXPECT_EQ(client().Value("connected"), false);
}

// The state comes as an array of Name and Value pairs; it is turned into a map so that the order
// of the pairs does not matter here.
TEST_F(ServerTest, DeviceStateNamesTheFourValuesAndAUtcTimeStamp) {
    Start();
    client().Connect();
    const json state = client().Value("devicestate");
    ASSERT_TRUE(state.is_array());
    std::map<std::string, json> values;
    for (const json &item : state)
        values[item["Name"]] = item["Value"];
    // Four camera values and the time stamp. Counted before the lookups, since indexing a std::map
    // adds the keys it lacks; a name sent twice would fall together in the map.
    EXPECT_EQ(values.size(), 5u);
    EXPECT_EQ(values["CameraState"], Idle);
    EXPECT_EQ(values["ImageReady"], false);
    EXPECT_EQ(values["IsPulseGuiding"], false);
    EXPECT_EQ(values["PercentCompleted"], 0);
    const std::string stamp = values["TimeStamp"];
    // The form YYYY-MM-DDThh:mm:ss.mmmZ has 24 characters. The length is asserted first because
    // substr throws when its start lies past the end.
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    // Position 19 holds the point before the milliseconds and position 23 the Z for UTC; joined
    // they give ".Z".
    EXPECT_EQ(stamp.substr(19, 1) + stamp.substr(23), ".Z");
}

// One raw request and its answer. Two kinds of refusal are told apart: a malformed request gets an
// HTTP error status, while a sound request the camera cannot fulfil gets status 200 with an
// ErrorNumber.
struct RequestRow {
    const char *method;
    const char *path;
    const char *parameters; // query for GET, body otherwise
    int status;
    int error = 0;  // with status 200
    // 0 is also what is expected when the request carried no recognised ID. -1 stands for
    // 4294967295, which does not fit an int.
    int echoed = 0; // ClientTransactionID expected back, with status 200
};

// Connected camera. Everything a client may get wrong, and what it gets.
const RequestRow requestTable[] = {
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=12", 200, 0, 12},
    // GET keys in any case; unknown parameters ignored.
    {"GET", "/api/v1/camera/0/binx", "clienttransactionid=13&clientid=1", 200, 0, 13},
    {"GET", "/api/v1/camera/0/binx", "CLIENTTRANSACTIONID=14&Foo=bar", 200, 0, 14},
    // PUT fields exactly: a mis-cased ID is not the ID, a mis-cased field is missing.
    {"PUT", "/api/v1/camera/0/binx", "BinX=1&ClientTransactionID=15", 200, 0, 15},
    {"PUT", "/api/v1/camera/0/binx", "BinX=1&clienttransactionid=16", 200, 0, 0},
    {"PUT", "/api/v1/camera/0/binx", "bINX=1", 400},
    {"PUT", "/api/v1/camera/0/binx", "", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=1.5", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=+1", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=%201", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=asduio6fghZZ", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=99999999999", 400},
    {"PUT", "/api/v1/camera/0/binx", "BinX=1%", 400},
    {"PUT", "/api/v1/camera/0/connected", "Connected=", 400},
    {"PUT", "/api/v1/camera/0/connected", "Connected=123456", 400},
    {"PUT", "/api/v1/camera/0/connected", "Connected=asdqwe", 400},
    {"PUT", "/api/v1/camera/0/connected", "Connected=TRUE&ClientTransactionID=17", 200, 0, 17},
    {"PUT", "/api/v1/camera/0/startexposure", "Duration=nan&Light=true", 400},
    {"PUT", "/api/v1/camera/0/startexposure", "Duration=1e999&Light=true", 400},
    {"PUT", "/api/v1/camera/0/startexposure", "Duration=1&Light=yes", 400},
    // Members the camera lacks read their fields as the rest do: a request
    // without them, spelt otherwise or malformed is refused before NotImplemented.
    {"PUT", "/api/v1/camera/0/cooleron", "", 400},
    {"PUT", "/api/v1/camera/0/cooleron", "cooleron=true", 400},
    {"PUT", "/api/v1/camera/0/cooleron", "CoolerOn=maybe", 400},
    {"PUT", "/api/v1/camera/0/cooleron", "CoolerOn=false&ClientTransactionID=21", 200, NotImplemented, 21},
    {"PUT", "/api/v1/camera/0/fastreadout", "FASTREADOUT=true", 400},
    {"PUT", "/api/v1/camera/0/fastreadout", "FastReadout=1", 400},
    {"PUT", "/api/v1/camera/0/gain", "", 400},
    {"PUT", "/api/v1/camera/0/gain", "Gain=1.5", 400},
    {"PUT", "/api/v1/camera/0/offset", "offset=1", 400},
    {"PUT", "/api/v1/camera/0/offset", "Offset=asduio6fghZZ", 400},
    {"PUT", "/api/v1/camera/0/setccdtemperature", "SetCCDTemperature=", 400},
    {"PUT", "/api/v1/camera/0/setccdtemperature", "SetCcdTemperature=-10", 400},
    {"PUT", "/api/v1/camera/0/subexposureduration", "SubexposureDuration=1", 400},
    {"PUT", "/api/v1/camera/0/subexposureduration", "SubExposureDuration=nan", 400},
    {"PUT", "/api/v1/camera/0/pulseguide", "Direction=0", 400},
    {"PUT", "/api/v1/camera/0/pulseguide", "Direction=north&Duration=10", 400},
    {"PUT", "/api/v1/camera/0/pulseguide", "direction=0&duration=10", 400},
    {"PUT", "/api/v1/camera/0/commandblind", "Command=x&Raw=sometimes", 400},
    {"PUT", "/api/v1/camera/0/action", "Parameters=", 400},
    // Malformed IDs.
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=", 400},
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=%20%20", 400},
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=-12345", 400},
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=NASDAQ", 400},
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=4294967296", 400},
    {"GET", "/api/v1/camera/0/binx", "ClientTransactionID=4294967295", 200, 0, -1},
    {"GET", "/api/v1/camera/0/binx", "ClientID=-1", 400},
    // Paths.
    {"GET", "/api/v1/CAMERA/0/binx", "", 400},
    {"GET", "/api/v1/telescope/0/binx", "", 400},
    {"GET", "/api/v1/camera/-1/binx", "", 400},
    {"GET", "/api/v1/camera/99999/binx", "", 400},
    {"GET", "/api/v1/camera/A/binx", "", 400},
    {"GET", "/api/v1/camera/00/binx", "", 400},
    {"GET", "/api/v1/camera/0/descrip", "", 400},
    {"GET", "/api/v1/camera/0/BinX", "", 400},
    {"GET", "/api/v2/camera/0/binx", "", 400},
    {"GET", "/api/v1/camera/0/binx/", "", 400},
    {"GET", "/api/v1/camera/0", "", 400},
    {"GET", "/api/v1/camera/0/startexposure", "", 400},
    {"PUT", "/api/v1/camera/0/cameraxsize", "", 400},
    {"POST", "/api/v1/camera/0/binx", "BinX=1", 405},
    {"DELETE", "/api/v1/camera/0/binx", "", 405},
    {"GET", "/", "", 404},
    {"GET", "/management/v1/nothing", "", 400},
    {"PUT", "/management/apiversions", "", 405},
};

// All rows share one server and one connected camera, so each refusal is also followed by requests
// that must still be answered properly. The accepted rows keep the camera connected and its
// binning at 1.
TEST_F(ServerTest, BadRequestsAreRefusedWithTheProtocolsAnswer) {
    Start();
    client().Connect();
    for (const RequestRow &row : requestTable) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.parameters);
        // The same column of the table serves as query for GET and as form body for the other
        // methods.
        const Reply reply = std::string(row.method) == "GET"
                                ? client().Get(row.path, row.parameters)
                                : client().Send(row.method, row.path, row.parameters);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status != 200) {
            // A prefix is compared, so a charset may follow the type.
            EXPECT_EQ(reply.contentType.rfind("text/plain", 0), 0u) << reply.contentType;
            EXPECT_FALSE(reply.body.empty());
            // A refusal is plain text and not JSON, so there is no envelope to look into.
            continue;
        }
        const json body = reply.Json();
        EXPECT_EQ(body["ErrorNumber"], row.error) << body;
        // Both sides are compared as json: the marker -1 becomes the largest unsigned 32-bit
        // number, one below the 4294967296 that the table expects to be refused.
        EXPECT_EQ(body["ClientTransactionID"], row.echoed == -1 ? json(4294967295u) : json(row.echoed));
    }
}

// The same padding is sent once in the query and once in the body, because the two have different
// answers: 414 for the address, 413 for the content. No connection is needed, as name answers
// without one.
TEST_F(ServerTest, OversizeQueriesAndBodiesAreRefused) {
    Start();
    const std::string padding(5000, 'a');
    EXPECT_EQ(client().Get("/api/v1/camera/0/name", "x=" + padding).status, 414);
    EXPECT_EQ(client().Put("/api/v1/camera/0/connected", "Connected=true&x=" + padding).status, 413);
    const std::string huge(100000, 'b');
    // For the huge query any error status will do, where the 5000-character one must give exactly
    // 414. The huge body must still give 413.
    EXPECT_GE(client().Get("/api/v1/camera/0/name", "x=" + huge).status, 400);
    EXPECT_EQ(client().Put("/api/v1/camera/0/connected", "Connected=true&x=" + huge).status, 413);
    // And the server goes on serving.
    EXPECT_EQ(client().Value("name"), "Corvane 12 bits");
}

// Starting from 0 makes the first ID at least 1. Gaps are allowed, but asking for name a second
// time must not bring back an earlier number.
TEST_F(ServerTest, ServerTransactionIdsIncrease) {
    Start();
    int64_t last = 0;
    for (const char *member : {"name", "connected", "description", "name"}) {
        const int64_t id = client().GetMember(member)["ServerTransactionID"];
        EXPECT_GT(id, last);
        last = id;
    }
}

// Reads the three management addresses, then restarts the server to see which parts of the answer
// last. Get is used directly because GetMember only reaches paths under the camera.
TEST_F(ServerTest, ManagementApiNamesTheServerAndItsCamera) {
    Start();
    const json versions = client().Get("/management/apiversions", "ClientTransactionID=5").Json();
    EXPECT_EQ(versions["Value"], json::array({1}));
    EXPECT_EQ(versions["ClientTransactionID"], 5);
    EXPECT_EQ(versions["ErrorNumber"], 0);

    const json description = client().Get("/management/v1/description").Json()["Value"];
    EXPECT_EQ(description["ServerName"], "corvane-alpaca");
    EXPECT_EQ(description["Manufacturer"], "Corvane");
    EXPECT_EQ(description["ManufacturerVersion"], CORVANE_SERVER_VERSION);
    EXPECT_TRUE(description["Location"].is_string());

    // The ID is spelt in lower case on purpose: GET keys count in any case here as in the device
    // API.
    const json devices = client().Get("/management/v1/configureddevices", "clienttransactionid=6").Json();
    EXPECT_EQ(devices["ClientTransactionID"], 6);
    // Asserted before the first element is read, which would not exist in an empty list.
    ASSERT_EQ(devices["Value"].size(), 1u);
    const json camera = devices["Value"][0];
    EXPECT_EQ(camera["DeviceName"], "Corvane 12 bits");
    EXPECT_EQ(camera["DeviceType"], "Camera");
    EXPECT_EQ(camera["DeviceNumber"], 0);
    const std::string id = camera["UniqueID"];
    EXPECT_EQ(id.size(), 36u);
    // In the 36-character form of a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters,
    // so index 14 must hold a 4.
    EXPECT_EQ(id[14], '4') << id;

    // Kept in the user's configuration: the same after a restart, another
    // for another configuration.
    ASSERT_EQ(server().Stop(), 0);
    // The server has ended by now, so the file was written while it ran or as it stopped, and is
    // there for the next start.
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "corvane" / "alpaca.conf"));
    Start();
    EXPECT_EQ(client().Get("/management/v1/configureddevices").Json()["Value"][0]["UniqueID"], id);
    corvane::testing::TempDir other;
    // Built directly, beside the server of the fixture, so that two configurations are served at
    // once. other is declared before second and so is destroyed after it: the directory outlives
    // the process that uses it.
    ServerProcess second({"--discovery-port", "0"}, "", other.Path());
    ASSERT_TRUE(second.Listening());
    Client secondClient(second.Port());
    EXPECT_NE(secondClient.Get("/management/v1/configureddevices").Json()["Value"][0]["UniqueID"], id);
}

// Sixteen threads poll devicestate during one exposure. Three things must hold: no request fails,
// every client sees the readout, and no ServerTransactionID is given twice.
TEST_F(ServerTest, ManyClientsAreAnsweredWhileTheCameraReadsOut) {
    // The 256 x 128 subframe's readout stands halfway until every client has
    // seen it reading, then goes on while they still poll: the clients cannot
    // starve it on a small machine, nor miss it on a fast one.
    Start(HoldAt(128 * 128));
    client().Connect();
    // 256 x 128 makes 32768 pixels, and the hold at 128 * 128 = 16384 is exactly half of them.
    // Change the frame and the hold together, or the readout may end before it is held.
    client().Call("numx", "NumX=256");
    client().Call("numy", "NumY=128");
    client().Call("startexposure", "Duration=0.2&Light=true");
    constexpr int clients = 16;
    std::atomic<int> failures = 0;
    std::atomic<int> settled = 0; // clients that saw the readout, or failed
    // One element for each thread, sized before the threads start, so no lock is needed. It holds
    // char because a std::vector<bool> packs its elements into shared words, and neighbouring
    // threads would then race.
    std::vector<char> sawReading(clients, 0);
    std::vector<std::vector<int64_t>> ids(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // i is copied because the loop goes on changing it; the rest is taken by reference and
        // lives until the joins below.
        threads.emplace_back([&, i] {
            char &saw = sawReading[static_cast<std::size_t>(i)];
            bool counted = false;
            const auto settle = [&] {
                // Counts a client once, however many polls find the camera reading. Otherwise one
                // quick client could bring settled to 16 before the others had seen anything.
                if (!std::exchange(counted, true))
                    ++settled;
            };
            // Each thread has a connection of its own, so the requests really do reach the server
            // side by side.
            Client mine(server().Port());
            for (;;) {
                // The thread's number serves as transaction ID, so an answer delivered to the
                // wrong client shows as a wrong echo.
                const json reply = mine.GetMember("devicestate", "ClientTransactionID=" + std::to_string(i));
                if (!reply.is_object() || reply["ErrorNumber"] != 0 || reply["ClientTransactionID"] != i) {
                    ++failures;
                    // A client that gives up counts as settled too, or the main thread would wait
                    // for it until the guard runs out.
                    settle();
                    return;
                }
                ids[static_cast<std::size_t>(i)].push_back(reply["ServerTransactionID"]);
                const json state = reply["Value"];
                // Read by position: element 0 has to be CameraState and element 1 ImageReady. A
                // change in the order of devicestate breaks this loop, though not the test that
                // looks the names up.
                if (state[0]["Value"] == Reading) {
                    saw = 1;
                    settle();
                }
                // The image is ready only after the release, so this is the normal end of every
                // client.
                if (state[1]["Value"] == true) {
                    settle();
                    return;
                }
                // Clients that poll, as imaging programs do, not a flood.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Released once every client has seen the readout, or after the guard.
    EXPECT_TRUE(WaitForHold());
    // settled is polled with a guard of 60 s. The checks above and here must not return early:
    // leaving the test with threads still joinable would end the whole program.
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         settled < clients && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Comes before the joins, and also after a failed wait: the clients poll until the image is
    // ready, which the held readout would never let happen.
    Release();
    // After the joins the plain vectors can be read without a lock.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < clients; ++i)
        EXPECT_TRUE(sawReading[static_cast<std::size_t>(i)]) << "client " << i << " never saw the readout";
    std::set<int64_t> unique;
    std::size_t total = 0;
    for (const auto &list : ids) {
        // total counts every answer and the set only distinct IDs. Lists {5, 7} and {6, 7} would
        // give 4 against 3, and so reveal the 7 used twice.
        total += list.size();
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), total) << "every answer has its own ServerTransactionID";
}

// Eight clients ask for an exposure at the same moment; the camera may take one, and the others
// must be told InvalidOperation.
TEST_F(ServerTest, OfSimultaneousStartsExactlyOneIsTaken) {
    // The frame taken stands at pixel 1000: it cannot end before the
    // last start is answered, however slow the machine.
    Start(HoldAt(1000));
    client().Connect();
    constexpr int clients = 8;
    std::atomic<int> accepted = 0;
    std::atomic<int> busy = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            Client mine(server().Port());
            // Error 0 adds one to accepted and InvalidOperation adds one to busy. Any other error
            // adds nothing to either, so the sums below fall short and the test fails.
            const int error = mine.PutMember("startexposure", "Duration=2&Light=true")["ErrorNumber"];
            (error == 0 ? accepted : busy) += error == 0 || error == InvalidOperation ? 1 : 0;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(accepted, 1);
    // Together with the check above this accounts for all eight clients: 1 taken and 7 turned
    // away.
    EXPECT_EQ(busy, clients - 1);
}

} // namespace
} // namespace corvane::alpaca::test

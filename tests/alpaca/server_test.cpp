// The server as a program: its command line, signals, discovery and the
// setup pages.
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace corvane::alpaca::test {
namespace {

// The first datagram back from 127.0.0.1:port after sending each of the
// messages in turn, or "" when none came within a guard of 60 s.
std::string Discover(uint16_t port, const std::vector<std::string> &messages) {
    // The socket is never connected, so recv takes a datagram from whichever sender answers first.
    // All messages go out before the wait begins, and only one reply is read.
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const std::string &message : messages)
        sendto(descriptor, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&server),
               sizeof server);
    std::string reply;
    pollfd wait{descriptor, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both leave the reply empty.
    if (poll(&wait, 1, 60000) == 1) {
        char buffer[1024];
        const ssize_t length = recv(descriptor, buffer, sizeof buffer, 0);
        if (length > 0)
            reply.assign(buffer, static_cast<std::size_t>(length));
    }
    close(descriptor);
    return reply;
}

TEST_F(ServerTest, DiscoveryAnswersWithTheHttpPort) {
    const uint16_t discoveryPort = FreeUdpPort();
    // The discovery port is picked before the start because the test has to know where to send.
    // The HTTP port is read back from the running server.
    Start({}, {"--discovery-port", std::to_string(discoveryPort)});
    const std::string expected = "{\"AlpacaPort\":" + std::to_string(server().Port()) + "}";
    EXPECT_EQ(Discover(discoveryPort, {"alpacadiscovery1"}), expected);
    // The reserved bytes after the request may be sent; anything else gets no
    // answer, so the first answer is to the last datagram.
    EXPECT_EQ(Discover(discoveryPort, {"alpacadiscovery", "hello", "ALPACADISCOVERY1",
                                       "alpacadiscovery1" + std::string(48, '\0')}),
              expected);
}

// Whether a UDP socket of this process can bind 127.0.0.1:port with every
// sharing option there is.
bool CanBindBeside(uint16_t port, uint32_t address) {
    // Only the bind is tried, and the socket is closed again before returning, so a probe that
    // succeeds does not keep the port from later checks. The address is in host byte order, as the
    // INADDR_ constants are.
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // Both options must be set before bind to have any effect. Sharing by SO_REUSEPORT needs the
    // option on both sockets, so a failed bind here shows that the holder of the port did not
    // offer to share it.
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address);
    const bool bindable = bind(descriptor, reinterpret_cast<sockaddr *>(&bound), sizeof bound) == 0;
    close(descriptor);
    return bindable;
}

// A taken discovery port is not fatal, unlike a taken HTTP port: the second server logs the
// failure and still serves HTTP. Both wildcard and loopback binds are probed, as either could
// otherwise receive requests meant for the first server.
TEST_F(ServerTest, NobodyElseBindsTheDiscoveryPortAndASecondServerGoesOnWithout) {
    const uint16_t discoveryPort = FreeUdpPort();
    Start({}, {"--discovery-port", std::to_string(discoveryPort)});
    const std::string expected = "{\"AlpacaPort\":" + std::to_string(server().Port()) + "}";
    EXPECT_FALSE(CanBindBeside(discoveryPort, INADDR_LOOPBACK));
    EXPECT_FALSE(CanBindBeside(discoveryPort, INADDR_ANY));

    ServerProcess second({"--discovery-port", std::to_string(discoveryPort)}, SimSettings({}), dir_.Path());
    ASSERT_TRUE(second.Listening()) << second.Log();
    EXPECT_NE(second.Log().find("discovery: cannot listen on UDP port " + std::to_string(discoveryPort)),
              std::string::npos)
        << second.Log();
    Client secondClient(second.Port());
    EXPECT_EQ(secondClient.Get("/management/apiversions").status, 200);
    // Its own page says so; discovery still answers with the first server's port.
    EXPECT_NE(secondClient.Get("/setup").body.find("off"), std::string::npos);
    EXPECT_EQ(Discover(discoveryPort, {"alpacadiscovery1"}), expected);
}

// The first argument is the option under test. It also names the row in traces and decides whether
// the test adds its own port options.
struct CommandLineRow {
    std::vector<std::string> arguments;
    const char *complaint; // found in stderr
};

// Each row has a single fault. 0x10000, for example, is 65536, one more than a 16-bit port can
// hold.
const CommandLineRow badCommandLines[] = {
    {{"--port", "0x10000"}, "--port"},
    {{"--port", "lpt1"}, "--port"},
    {{"--listen", "1.2.3"}, "--listen"},
    {{"--listen", "localhost"}, "--listen"},
    {{"--listen", "256.0.0.1"}, "--listen"},
    // What the system's address parser refuses is refused at once, not at the first bind.
    {{"--listen", "127.0.0.01"}, "--listen"},
    {{"--listen", "127.0.0. 1"}, "--listen"},
    {{"--listen", "127.0.0.0x1"}, "--listen"},
    {{"--http-port", "70000"}, "--http-port"},
    {{"--http-port", "-1"}, "--http-port"},
    {{"--discovery-port", "x"}, "--discovery-port"},
    {{"--stop-time", "0"}, "--stop-time"},
    {{"--stop-time", "nan"}, "--stop-time"},
    {{"--emptying-delay", "0"}, "--emptying-delay"},
    {{"--reading-delay", "0"}, "--reading-delay"},
    {{"--plugin", ""}, "--plugin"},
    {{"--no-such-option"}, "no-such-option"},
};

TEST_F(ServerTest, ABadCommandLineStopsWithAMessage) {
    for (const CommandLineRow &row : badCommandLines) {
        SCOPED_TRACE(row.arguments[0]);
        std::vector<std::string> arguments = row.arguments;
        // Valid port options follow the row's own. The --discovery-port row therefore names its
        // option twice, and its bad value must be refused although a good one comes later.
        arguments.insert(arguments.end(), {"--http-port", "0", "--discovery-port", "0"});
        // These rows run as written, so that no valid --http-port follows the bad one.
        if (row.arguments[0] == "--http-port")
            arguments = row.arguments;
        ServerProcess process(arguments, "", dir_.Path());
        EXPECT_FALSE(process.Listening());
        // Status 2 stands for a command line that was refused; a failure to take the HTTP port
        // ends with 1 instead.
        EXPECT_EQ(process.Wait(std::chrono::seconds(60)), 2);
        EXPECT_NE(process.Log().find(row.complaint), std::string::npos) << process.Log();
    }
    ServerProcess version({"--version"}, "", dir_.Path());
    EXPECT_EQ(version.Wait(std::chrono::seconds(60)), 0);
}

// The command line itself is valid here, so the status is 1, and the log must name the port that
// could not be taken.
TEST_F(ServerTest, APortInUseStopsWithAMessage) {
    Start();
    ServerProcess second({"--http-port", std::to_string(server().Port()), "--discovery-port", "0"}, "",
                         dir_.Path());
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(second.Log().find(std::to_string(server().Port())), std::string::npos) << second.Log();
}

TEST_F(ServerTest, StopSignalsAbortTheExposureAndEndCleanly) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Start();
        client().Connect();
        // At 600 s the exposure cannot end by itself before the signal arrives.
        client().Call("startexposure", "Duration=600&Light=true");
        // Without this wait the signal could come before the exposure runs, and the abort would go
        // untested.
        ASSERT_TRUE(WaitForState(Exposing));
        EXPECT_EQ(server().Stop(signal), 0) << server().Log();
    }
}

// Gives the first token in the page, or an empty string when there is none. The pattern depends on
// the name attribute standing directly before value and on lowercase hex digits.
std::string Token(const std::string &page) {
    std::smatch match;
    const std::regex token(R"re(name="token" value="([0-9a-f]+)")re");
    return std::regex_search(page, match, token) ? match[1].str() : std::string();
}

// A file that cannot be opened reads as an empty string, so comparisons before and after a request
// also work when no settings have been saved yet.
std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

constexpr const char *CameraSetup = "/setup/v1/camera/0/setup";

TEST_F(ServerTest, SetupPagesDescribeTheServerAndTheCamera) {
    // The path holds all of <, >, & and the double quote, so each needs its own escape in the
    // page. The test never connects the camera, so no plugin has to exist there.
    Start({}, {"--plugin", "/opt/<b>corvane</b>&\"x\"/libcorvane-sim.so"});
    const Reply server = client().Get("/setup");
    EXPECT_EQ(server.status, 200);
    EXPECT_EQ(server.contentType, "text/html; charset=utf-8");
    const std::string id = client().Get("/management/v1/configureddevices").Json()["Value"][0]["UniqueID"];
    EXPECT_NE(server.body.find(id), std::string::npos);
    EXPECT_NE(server.body.find(CameraSetup), std::string::npos);

    const Reply camera = client().Get(CameraSetup);
    EXPECT_EQ(camera.status, 200);
    EXPECT_FALSE(Token(camera.body).empty());
    // The path given on the command line is shown, escaped.
    EXPECT_NE(camera.body.find("/opt/&lt;b&gt;corvane&lt;/b&gt;&amp;&quot;x&quot;/libcorvane-sim.so"),
              std::string::npos);
    // The raw form must be absent as well; finding the escaped path would not rule out a second,
    // unescaped copy.
    EXPECT_EQ(camera.body.find("<b>corvane"), std::string::npos);

    for (const char *path :
         {"/setup/v1/camera/1/setup", "/setup/v1/telescope/0/setup", "/setup/v1/camera/0"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(client().Get(path).status, 403);
    }
    // The path is a known one, so the wrong method gives 405 and not the 403 of the unknown paths
    // above.
    EXPECT_EQ(client().Send("PUT", CameraSetup, "").status, 405);
}

struct FormRow {
    const char *form; // after the token
    int status;
    const char *shown; // in the page that comes back
};

// Each row departs in one field from plugin=hardware, port=0x378, emptying-delay=0.2 and
// reading-delay=2, so the refusal can be put down to that field. The last row leaves its field out
// altogether. Values that come back in the page must be escaped.
const FormRow refusedForms[] = {
    {"plugin=<script>alert(1)</script>&port=0x378&emptying-delay=0.2&reading-delay=2", 400,
     "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"plugin=command-line&port=0x378&emptying-delay=0.2&reading-delay=2", 400, "command-line"},
    {"plugin=/usr/lib/libevil.so&port=0x378&emptying-delay=0.2&reading-delay=2", 400, "libevil"},
    {"plugin=hardware&port=0x3f8&emptying-delay=0.2&reading-delay=2", 400, "0x3f8"},
    {"plugin=hardware&port=0x378&emptying-delay=0&reading-delay=2", 400, "Refused"},
    {"plugin=hardware&port=0x378&emptying-delay=61&reading-delay=2", 400, "Refused"},
    {"plugin=hardware&port=0x378&emptying-delay=x&reading-delay=2", 400, "not a number"},
    {"plugin=hardware&port=0x378&emptying-delay=0.2&reading-delay=0.2", 400, "Refused"},
    {"plugin=hardware&port=0x378&emptying-delay=0.2&reading-delay=1001", 400, "Refused"},
    {"plugin=hardware&port=0x378&emptying-delay=0.2", 400, "reading-delay"},
};

TEST_F(ServerTest, TheSetupFormTakesOnlyItsChoicesAndKeepsThemForTheNextConnect) {
    Start();
    // One token serves every request below, so a refused form must not use it up.
    const std::string token = Token(client().Get(CameraSetup).body);
    ASSERT_FALSE(token.empty());
    const std::filesystem::path saved = dir_.Path() / "corvane" / "alpaca.conf";
    const std::string before = ReadFile(saved);

    const std::string good = "plugin=virtual-camera&port=0x278&emptying-delay=0.05&reading-delay=3";
    // This same form is accepted further down once it carries the token, so the 403 here can only
    // come from the token check.
    EXPECT_EQ(client().Send("POST", CameraSetup, good).status, 403) << "no token";
    EXPECT_EQ(client().Send("POST", CameraSetup, "token=0123&" + good).status, 403) << "another token";
    for (const FormRow &row : refusedForms) {
        SCOPED_TRACE(row.form);
        const Reply reply = client().Send("POST", CameraSetup, "token=" + token + "&" + row.form);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_NE(reply.body.find(row.shown), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    }
    // One comparison after the loop is enough, since a save by any of the rows would have changed
    // the file.
    EXPECT_EQ(ReadFile(saved), before) << "nothing refused was saved";

    const Reply accepted = client().Send("POST", CameraSetup, "token=" + token + "&" + good);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    const std::string after = ReadFile(saved);
    EXPECT_NE(after.find("port = 0x278"), std::string::npos) << after;
    EXPECT_NE(after.find("reading-delay = 3"), std::string::npos) << after;
    // Taken at the next connect: the virtual camera sits on 0x378, not 0x278.
    const json connect = client().PutMember("connected", "Connected=true");
    // CameraNotFound is the proof that the new port is in use: with the old 0x378 the virtual
    // camera would have been found.
    EXPECT_EQ(connect["ErrorNumber"], CameraNotFound) << connect;

    // Kept for the next run, which shows them.
    ASSERT_EQ(server().Stop(), 0);
    // The new process has only the saved file to learn the choices from, so the values in its page
    // must have been read back from there.
    Start();
    const std::string page = client().Get(CameraSetup).body;
    EXPECT_NE(page.find("<option value=\"0x278\" selected>"), std::string::npos) << page;
    EXPECT_NE(
        page.find("name=\"reading-delay\" type=\"number\" step=\"any\" min=\"1\" max=\"1000\" value=\"3\""),
        std::string::npos);
    // The command line wins over the saved choice for its run.
    ASSERT_EQ(server().Stop(), 0);
    // The file still says 0x278, which led to CameraNotFound above; the connect can find the
    // camera only if 0x378 from the command line is used.
    Start({}, {"--port", "0x378"});
    client().Connect();
}

struct HostRow {
    std::string host; // "{port}" stands for the server's port
    bool served;
};

// Name and port must both match in full. The evil.example rows catch matching by prefix, and
// 1{port} catches matching by suffix: with port 8080 it becomes 18080. Letter case and a trailing
// dot after localhost make no difference.
const HostRow hostTable[] = {
    {"127.0.0.1:{port}", true},
    {"localhost:{port}", true},
    {"LocalHost:{port}", true},
    {"localhost.:{port}", true},
    {"evil.example:{port}", false},
    {"127.0.0.1.evil.example:{port}", false},
    {"localhost.evil.example:{port}", false},
    {"127.0.0.1:1{port}", false},
    {"127.0.0.1", false}, // port 80
    {"127.0.0.2:{port}", false},
    {"[::1]:{port}", false},
    {"", false},
    {"127.0.0.1:{port}:{port}", false},
};

TEST_F(ServerTest, SetupPagesAnswerOnlyToTheNamesTheServerListensAs) {
    Start();
    const std::string port = std::to_string(server().Port());
    const std::filesystem::path saved = dir_.Path() / "corvane" / "alpaca.conf";
    // The token comes from a page served under an accepted name, so it is a valid one and the
    // refusals below are due to the host alone.
    const std::string token = Token(client().Get(CameraSetup).body);
    ASSERT_FALSE(token.empty());
    const std::string before = ReadFile(saved);
    for (const HostRow &row : hostTable) {
        // Every occurrence of the placeholder is replaced, which the row with two ports relies on.
        const std::string host = std::regex_replace(row.host, std::regex("\\{port\\}"), port);
        SCOPED_TRACE(host);
        HttpConnection connection(server().Port(), host);
        const HttpAnswer page = connection.Request("GET", CameraSetup);
        EXPECT_EQ(page.status, row.served ? 200 : 403);
        // A refused page must not contain the token, since that would hand it to a page of another
        // name.
        EXPECT_EQ(Token(page.body).empty(), !row.served);
        EXPECT_EQ(connection.Request("GET", "/setup").status, row.served ? 200 : 403);
        // For a served name the form below could be accepted and rewrite the file, which would
        // spoil the comparison for later rows.
        if (row.served)
            continue;
        // A page served under another name cannot save settings, token or not.
        const HttpAnswer post = connection.Request(
            "POST", CameraSetup,
            "token=" + token + "&plugin=hardware&port=0x278&emptying-delay=0.2&reading-delay=2",
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(post.status, 403);
        EXPECT_EQ(ReadFile(saved), before);
        // The device API is no page: it answers whatever the name.
        EXPECT_EQ(connection.Request("GET", "/api/v1/camera/0/name").status, 200);
    }
}

// The bounds the form's number fields carry (min, max), by field name.
std::pair<std::string, std::string> FieldBounds(const std::string &page, const std::string &name) {
    std::smatch match;
    // The name goes into the pattern unescaped, which works for the hyphens in these field names.
    // The bounds are kept as text so that they can be sent back exactly as the page shows them.
    const std::regex field("name=\"" + name +
                           "\" type=\"number\" step=\"any\" min=\"([^\"]+)\" max=\"([^\"]+)\"");
    // A missing field gives two empty strings, which the caller checks before using the bounds.
    if (!std::regex_search(page, match, field))
        return {};
    return {match[1].str(), match[2].str()};
}

TEST_F(ServerTest, EveryValueTheFormsBoundsAllowIsTaken) {
    Start();
    const std::string page = client().Get(CameraSetup).body;
    const auto emptying = FieldBounds(page, "emptying-delay");
    const auto reading = FieldBounds(page, "reading-delay");
    ASSERT_FALSE(emptying.first.empty()) << page;
    ASSERT_FALSE(reading.first.empty()) << page;
    // Both lower bounds are sent together, then both upper ones. A limit that was rounded outwards
    // when printed would be offered by the form and then refused by the server.
    for (const auto &[emptyingValue, readingValue] :
         {std::pair{emptying.first, reading.first}, std::pair{emptying.second, reading.second}}) {
        SCOPED_TRACE(emptyingValue + " " + readingValue);
        const Reply reply = client().Send(
            "POST", CameraSetup,
            "token=" + Token(page) + "&plugin=virtual-camera&port=0x378&emptying-delay=" + emptyingValue +
                "&reading-delay=" + readingValue);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
}

TEST_F(ServerTest, TheSetupFormIsRefusedDuringAnExposure) {
    Start();
    client().Connect();
    const std::string token = Token(client().Get(CameraSetup).body);
    client().Call("startexposure", "Duration=30&Light=true");
    const Reply reply =
        client().Send("POST", CameraSetup,
                      "token=" + token + "&plugin=hardware&port=0x378&emptying-delay=0.2&reading-delay=2");
    // The token is valid and the exposure is what stands in the way, so the answer is 409 rather
    // than 403 or 400.
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.body.find("exposure is under way"), std::string::npos);
    // The word plugin must not appear at all, which also holds if the file was never written.
    EXPECT_EQ(ReadFile(dir_.Path() / "corvane" / "alpaca.conf").find("plugin"), std::string::npos);
    // Ends the 30 s exposure, so the camera is not left busy when the test finishes.
    client().Call("abortexposure");
}

} // namespace
} // namespace corvane::alpaca::test

// The server as a service meets clients that hold on: connections that
// trickle or stall their request, many kept connections, stops while clients
// and the camera are busy, and clients that ask for every compression.
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace corvane::alpaca::test {
namespace {

// A raw connection to the server on loopback; -1 when it cannot connect.
int Connect(int port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Everything the server sends until it closes the connection.
std::string ReadToClose(int descriptor) {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = recv(descriptor, chunk, sizeof chunk, 0)) > 0;)
        got.append(chunk, static_cast<std::size_t>(n));
    return got;
}

// Connections that sent the first bytes of a request head and nothing more.
struct Stalled {
    std::vector<int> sockets;
    Stalled(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int descriptor = Connect(port);
            if (descriptor < 0)
                continue;
            const std::string part = "GET /management/apiversions HTTP/1.1\r\nHo";
            send(descriptor, part.data(), part.size(), MSG_NOSIGNAL);
            sockets.push_back(descriptor);
        }
    }
    ~Stalled() {
        for (const int descriptor : sockets)
            close(descriptor);
    }
};

// Kept connections, each answered once and then left idle.
std::vector<std::unique_ptr<HttpConnection>> KeptClients(int port, int count) {
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < count; ++i) {
        auto connection = std::make_unique<HttpConnection>(port);
        if (connection->Request("GET", "/management/apiversions").status == 200)
            clients.push_back(std::move(connection));
    }
    return clients;
}

// The server's bound on connections at once (alpaca/http_server.h).
constexpr int MostConnections = 256;

TEST_F(ServerTest, AFreshClientIsServedBesideStalledHeadsAndAFullHouseOfKeptClients) {
    Start();
    const Stalled stalled(server().Port(), 64);
    ASSERT_EQ(stalled.sockets.size(), 64u);
    // More than the slots left: the later ones take the slots of idle kept ones.
    const auto kept = KeptClients(server().Port(), MostConnections);
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(MostConnections));
    HttpConnection fresh(server().Port());
    EXPECT_EQ(fresh.Request("GET", "/management/apiversions").status, 200);
    EXPECT_EQ(fresh
                  .Request("PUT", "/api/v1/camera/0/connected", "Connected=true",
                           {{"Content-Type", "application/x-www-form-urlencoded"}})
                  .status,
              200);
}

TEST_F(ServerTest, StalledHeadsAreAnswered408AndTheirSlotsComeBack) {
    Start();
    const Stalled stalled(server().Port(), MostConnections);
    ASSERT_EQ(stalled.sockets.size(), static_cast<std::size_t>(MostConnections));
    // Every slot held by a request under way: a new client is answered, not
    // left waiting; refused (503) unless it took the slot of a connection
    // whose first bytes the server had not read yet.
    const int extra = Connect(server().Port());
    ASSERT_GE(extra, 0);
    const std::string request =
        "GET /management/apiversions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(extra, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string status = ReadToClose(extra).substr(0, 12);
    EXPECT_TRUE(status == "HTTP/1.1 503" || status == "HTTP/1.1 200") << status;
    close(extra);
    // A head that does not arrive in time is refused and its connection closed.
    const std::string answer = ReadToClose(stalled.sockets.front());
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    for (const int descriptor : stalled.sockets)
        ReadToClose(descriptor);
    HttpConnection fresh(server().Port());
    EXPECT_EQ(fresh.Request("GET", "/management/apiversions").status, 200);
}

TEST_F(ServerTest, AHeadTrickledAByteAtATimeIsRefusedAllTheSame) {
    Start();
    const int trickler = Connect(server().Port());
    ASSERT_GE(trickler, 0);
    // A byte every 0.3 s, each well within any wait for the next: the head as
    // a whole has its deadline, so the server ends it. Until the answer comes.
    std::atomic<bool> answered = false;
    std::thread sending([&] {
        const std::string head = "GET /management/apiversions HTTP/1.1\r\nX-Slow: " + std::string(4000, 'x');
        for (std::size_t i = 0; i < head.size() && !answered; ++i) {
            if (send(trickler, head.data() + i, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    const std::string answer = ReadToClose(trickler);
    answered = true;
    sending.join();
    close(trickler);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
}

TEST_F(ServerTest, AStopEndsIdleKeptConnectionsAndExitsCleanly) {
    // However long a loaded machine takes to end the connections: the stop's
    // own limit is a guard here, not what is tested.
    Start({}, {"--stop-time", "300"});
    const auto kept = KeptClients(server().Port(), 16);
    ASSERT_EQ(kept.size(), 16u);
    const Stalled stalled(server().Port(), 4);
    server().Signal(SIGTERM);
    EXPECT_EQ(server().WaitForExit(), 0) << server().Log();
}

struct StopRow {
    const char *name;
    int signals; // sent one right after the other
};

const StopRow stopsDuringAReadout[] = {
    {"one signal", 1},
    {"a second signal", 2},
};

TEST_F(ServerTest, AStopDuringALongReadoutEndsTheServer) {
    for (const StopRow &row : stopsDuringAReadout) {
        SCOPED_TRACE(row.name);
        // The readout stands at pixel 1000 and is never released: the server
        // cannot end it by draining. (A hold the server before left behind
        // is no sign of this one.)
        Release();
        Start(HoldAt(1000), {"--stop-time", "0.2"});
        client().Connect();
        client().Call("startexposure", "Duration=0.003&Light=true");
        ASSERT_TRUE(WaitForHold());
        ASSERT_TRUE(WaitForState(Reading));
        const auto kept = KeptClients(server().Port(), 4);
        for (int i = 0; i < row.signals; ++i)
            server().Signal(SIGTERM);
        // Ended by its own hand (0, or 1 when it could not close the camera in
        // time), not by the signal's default action.
        const int status = server().WaitForExit();
        EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << server().Log();
        // One signal: a stop past its time says which time it was.
        if (status == 1 && row.signals == 1) {
            EXPECT_NE(server().Log().find("the stop took over 0.2 s ("), std::string::npos) << server().Log();
        }
    }
}

TEST_F(ServerTest, AJsonImageAskedWithEveryCompressionComesUncompressed) {
    Start();
    client().Connect();
    client().Call("startexposure", "Duration=0.003&Light=true");
    ASSERT_TRUE(client().WaitUntil("imageready", [](const json &value) { return value == true; }));
    HttpConnection connection(server().Port());
    const HttpAnswer answer = connection.Request("GET", "/api/v1/camera/0/imagearray", {},
                                                 {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-encoding"), "");
    EXPECT_EQ(answer.body.rfind(R"({"Type":2,"Rank":2,"Value":[[)", 0), 0u) << answer.body.substr(0, 80);
    EXPECT_EQ(json::parse(answer.body)["Value"].size(), 768u);
}

} // namespace
} // namespace corvane::alpaca::test

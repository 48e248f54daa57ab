// How fast the driver answers its clients while the camera reads out slowly.
// A measurement, not a test: it prints, for each request a client sends during
// a full-frame readout of the virtual camera with a per-pixel pause, the time
// from sending it to the driver's answer, over several rounds.
//
//   indi_responsiveness [pause-us (default 20)] [rounds (default 5)]
#include "built_programs.h"
#include "indi_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace corvane::indi::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The floating-point period keeps the fraction of a millisecond: 1500 us comes out as 1.5, not 1.
double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// One timed step: main sends it, then watches `property` for an update newer than the request
// whose state is among `answers`. A refusal counts as an answer too, so a refused request lists
// Alert.
struct Request {
    const char *what;
    std::function<void(TestClient &)> send;
    const char *property;
    std::vector<IPState> answers; // the request is answered once the property comes back in one of these
};

// Busy with no seconds left means the exposure time is over and the pixels are being read. The
// count comes first because at() throws for an element that has not arrived yet.
bool ReadoutBegun(TestClient &client) {
    return client.WaitFor([&] {
        const PropertySeen exposure = client.Seen("CCD_EXPOSURE");
        return exposure.state == IPS_BUSY && exposure.numbers.count("CCD_EXPOSURE_VALUE") &&
               exposure.numbers.at("CCD_EXPOSURE_VALUE") == 0.0;
    });
}

} // namespace

int main(int argc, char **argv) {
    const int pauseUs = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    ServerProcess server(corvane::harness::BuiltProgram(CORVANE_INDI_DRIVER),
                         "seed=7,pause-us=" + std::to_string(pauseUs));
    TestClient client;
    // The steps run left to right and stop at the first that fails: the camera is connected only
    // once the driver's own delays property has been defined.
    if (!client.Open(server.Port()) || !client.WaitForDefined("CORVANE_DELAYS") ||
        !client.ConnectCamera(true)) {
        std::fprintf(stderr, "the camera did not connect:\n%s", server.Log().c_str());
        return 1;
    }
    client.SendNumbers("CORVANE_DELAYS", {{"EMPTYING_DELAY_MS", 50}, {"READING_DELAY", 2}});

    // Both the start of a round and one of the timed requests. The whole sensor keeps the readout
    // long: 768 x 512 is 393,216 pixels, so at 20 us each the pauses alone last about 7.9 s, in
    // which the requests below must fit.
    const auto full = [](TestClient &c) {
        c.SendNumbers("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 768}, {"HEIGHT", 512}});
    };
    // The order is a script, each request relying on the state left by those before it: three
    // refusals while the camera is busy, the abort that makes changes acceptable, an exposure that
    // waits for the drain, its abort, then the disconnection and a connection that is refused
    // because the old readout still runs.
    const std::vector<Request> requests = {
        {"frame (refused: exposing)",
         [](TestClient &c) {
             c.SendNumbers("CCD_FRAME", {{"WIDTH", 100}});
         },
         "CCD_FRAME",
         {IPS_ALERT}},
        {"binning (refused: exposing)",
         [](TestClient &c) {
             c.SendNumbers("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}});
         },
         "CCD_BINNING",
         {IPS_ALERT}},
        {"delays (refused: exposing)",
         [](TestClient &c) {
             c.SendNumbers("CORVANE_DELAYS", {{"READING_DELAY", 3}});
         },
         "CORVANE_DELAYS",
         {IPS_ALERT}},
        {"abort",
         [](TestClient &c) { c.SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT"); },
         "CCD_EXPOSURE",
         {IPS_IDLE}},
        {"binning after the abort",
         [](TestClient &c) {
             // This and the next two requests send again what was refused above; the driver
             // refuses an exposure while a refused setting has not been sent anew.
             c.SendNumbers("CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}});
         },
         "CCD_BINNING",
         {IPS_OK}},
        {"frame after the abort", full, "CCD_FRAME", {IPS_OK}},
        {"delays after the abort",
         [](TestClient &c) {
             c.SendNumbers("CORVANE_DELAYS", {{"READING_DELAY", 2}});
         },
         "CORVANE_DELAYS",
         {IPS_OK}},
        {"new exposure while the readout drains",
         [](TestClient &c) {
             // Busy is the answer here: the driver has taken the exposure, though it cannot begin
             // before the aborted readout is over.
             c.SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.01}});
         },
         "CCD_EXPOSURE",
         {IPS_BUSY}},
        {"abort of the waiting exposure",
         [](TestClient &c) { c.SendSwitchOn("CCD_ABORT_EXPOSURE", "ABORT"); },
         "CCD_EXPOSURE",
         {IPS_IDLE}},
        {"disconnect while the readout drains",
         [](TestClient &c) { c.SendSwitchOn("CONNECTION", "DISCONNECT"); },
         "CONNECTION",
         {IPS_IDLE}},
        {"connect while the readout drains (refused)",
         [](TestClient &c) { c.SendSwitchOn("CONNECTION", "CONNECT"); },
         "CONNECTION",
         {IPS_ALERT}},
    };

    // Keyed by the request's text, so each text in the list has to be different or two requests
    // would share one row of times.
    std::map<std::string, std::vector<double>> answered;
    std::vector<double> reconnectMs;
    for (int round = 0; round < rounds; ++round) {
        full(client);
        client.SendNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", 0.01}});
        // Without this wait the first requests would be timed during the exposure and not during
        // the readout.
        if (!ReadoutBegun(client)) {
            std::fprintf(stderr, "round %d: the readout did not begin\n", round);
            return 1;
        }
        for (const Request &request : requests) {
            // Counted before sending, so that a state left from an earlier request, such as an
            // Alert from the last round, is not taken for the answer.
            const int before = client.Updates(request.property);
            const Clock::time_point sent = Clock::now();
            request.send(client);
            const bool ok = client.WaitFor([&] {
                const PropertySeen seen = client.Seen(request.property);
                return seen.updates > before && std::find(request.answers.begin(), request.answers.end(),
                                                          seen.state) != request.answers.end();
            });
            if (!ok) {
                std::fprintf(stderr, "round %d: no answer to %s\n", round, request.what);
                return 1;
            }
            answered[request.what].push_back(Ms(Clock::now() - sent));
        }
        // The camera connects again once the aborted readout is over.
        const Clock::time_point sent = Clock::now();
        // Each refused attempt is followed by a 100 ms pause, so the time measured is coarser than
        // the answers above. It starts after the last timed request, not at the abort.
        while (client.Connect(true) != IPS_OK) {
            if (Clock::now() - sent > 120s) {
                std::fprintf(stderr, "round %d: no reconnection\n", round);
                return 1;
            }
            std::this_thread::sleep_for(100ms);
        }
        client.WaitForDefined("CCD_EXPOSURE");
        reconnectMs.push_back(Ms(Clock::now() - sent));
    }

    std::printf("Answers while a full frame reads out at %d us a pixel, %d rounds (ms: median / max)\n",
                pauseUs, rounds);
    double worst = 0;
    for (const Request &request : requests) {
        // Sorted in a copy, one time for each round. The element at size / 2 is the middle one of
        // 5, and the upper of the two middle ones of 4; the last is the maximum.
        std::vector<double> times = answered[request.what];
        std::sort(times.begin(), times.end());
        worst = std::max(worst, times.back());
        std::printf("  %-44s %8.1f %8.1f\n", request.what, times[times.size() / 2], times.back());
    }
    std::printf("  %-44s %8.1f\n", "slowest answer", worst);
    std::sort(reconnectMs.begin(), reconnectMs.end());
    std::printf("  %-44s %8.1f %8.1f  (the aborted readout's end)\n", "connected again after",
                reconnectMs[reconnectMs.size() / 2], reconnectMs.back());
    return 0;
}

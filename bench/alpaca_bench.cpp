// corvane-alpaca's figures, on loopback against the built server and the
// virtual camera:
//  - a full-frame imagearray download (768 x 512, binning 1) as imagebytes
//    and as JSON: time per request (median and best of a series) and bytes;
//    and as JSON asked with each compression clients offer (the server sends
//    it uncompressed: the cost stays the plain answer's);
//  - the latency of a property read (camerastate) while a full-frame readout
//    runs, with 1, 8 and 32 clients reading at once: median, p99 and worst;
//  - the full-frame readout's length alone and with 32 clients polling (back
//    to back, and every 0.5 s as clients do), as a ratio to it alone.
//
//   alpaca_bench [corvane-alpaca]     (default: the one built beside it)
#include "http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One child process and the port it announced. A port of 0 means the start failed, which is what
// main tests; pid can still be positive then, if the child ran but announced nothing usable.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Started with its own configuration directory; the virtual camera takes
// pauseUs microseconds a pixel (0: as fast as it goes).
Server StartServer(const std::string &path, const std::filesystem::path &config, int pauseUs) {
    const std::string configEnv = "XDG_CONFIG_HOME=" + config.string();
    const std::string simEnv = "CORVANE_SIM=pause-us=" + std::to_string(pauseUs);
    std::vector<std::string> environment;
    // Inherited settings of these two variables are dropped first: with a name present twice, it
    // would be open which value the server sees.
    for (char **item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        if (!text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("CORVANE_SIM="))
            environment.emplace_back(text);
    }
    environment.push_back(configEnv);
    environment.push_back(simEnv);
    // The pointers are taken only once the vector of strings is complete. A later emplace_back
    // could move the strings and leave envp dangling; argv below is built in the same order for
    // the same reason.
    std::vector<char *> envp;
    for (std::string &item : environment)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = {path, "--http-port",      "0",   "--discovery-port",
                                          "0",  "--emptying-delay", "0.02"};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps both pipe ends out of the server; the copy that dup2 makes as descriptor
    // 1 does not inherit the flag and survives execve.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    Server server;
    server.pid = fork();
    if (server.pid == 0) {
        dup2(out[1], 1);
        // Everything was allocated before the fork, so the child only makes system calls. execve
        // does not search PATH; when it fails, _exit ends the child without running the parent's
        // exit handlers or flushing its copied buffers.
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, a child that died early would never give end of file, and
    // the loop below would sit out its full timeout.
    close(out[1]);
    std::string line;
    // Reads one byte at a time up to the newline or 200 characters. The 20 s limit applies to each
    // byte, not to the whole line; end of file or an error also ends the loop, and the prefix test
    // then judges what arrived.
    for (char c = 0; line.size() < 200;) {
        pollfd wait{out[0], POLLIN, 0};
        if (poll(&wait, 1, 20000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.rfind(prefix, 0) == 0)
        server.port = std::atoi(line.c_str() + prefix.size());
    return server;
}

void StopServer(Server &server) {
    // The guard matters: kill with pid -1 would signal every process the user may signal. Waiting
    // for the exit reaps the child and ensures that it has finished before the next server uses
    // the same configuration directory.
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
    }
}

using corvane::alpaca::test::HttpAnswer;
using corvane::alpaca::test::HttpConnection;
using corvane::alpaca::test::HttpHeaders;

// Success needs both tests, because Alpaca reports a device error inside an answer whose HTTP
// status is still 200.
bool Put(HttpConnection &client, const std::string &member, const std::string &form) {
    const HttpAnswer reply = client.Request("PUT", "/api/v1/camera/0/" + member, form,
                                            {{"Content-Type", "application/x-www-form-urlencoded"}});
    return reply.status == 200 && reply.body.find("\"ErrorNumber\":0") != std::string::npos;
}

std::string Get(HttpConnection &client, const std::string &member) {
    return client.Request("GET", "/api/v1/camera/0/" + member).body;
}

// Polls until the JSON holds the value or 120 s have passed. The match is on leading text, so "3"
// would also accept 30. The deadline is checked between requests only, and pause sets how coarse
// the moment of detection is.
bool WaitFor(HttpConnection &client, const std::string &member, const std::string &value,
             std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
    for (const auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end;) {
        if (Get(client, member).find("\"Value\":" + value) != std::string::npos)
            return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes its own copy to sort, so the caller's order stays. The rank is rounded to the nearest
// index: 20 values at 0.5 give 0.5 * 19 + 0.5 = 10, the eleventh smallest. The list must not be
// empty, since size() - 1 would wrap.
double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void Download(int port) {
    HttpConnection client(port);
    std::printf("full-frame imagearray download, 768 x 512, one client, keep-alive\n");
    std::printf("  %-34s %8s %10s %10s %12s %9s\n", "form", "requests", "median ms", "best ms", "bytes",
                "x JSON");
    const struct {
        const char *name;
        HttpHeaders headers;
        int repetitions;
    } forms[] = {
        {"imagebytes", {{"Accept", "application/imagebytes"}}, 50},
        {"JSON", {}, 20},
        {"JSON, gzip asked", {{"Accept-Encoding", "gzip"}}, 20},
        {"JSON, gzip, deflate, br asked", {{"Accept-Encoding", "gzip, deflate, br"}}, 20},
        {"JSON, br asked", {{"Accept-Encoding", "br"}}, 20},
    };
    // Set by the plain JSON row and 0 until then, so the imagebytes row before it prints "-". The
    // rows after it depend on this order: a median of 42 ms against 40 ms prints 1.05.
    double plainJson = 0;
    for (const auto &form : forms) {
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int i = 0; i < form.repetitions; ++i) {
            const auto start = Clock::now();
            const HttpAnswer reply = client.Request("GET", "/api/v1/camera/0/imagearray", {}, form.headers);
            times.push_back(Milliseconds(Clock::now() - start));
            if (reply.status != 200) {
                std::printf("  %s: request failed\n", form.name);
                return;
            }
            bytes = reply.body.size(); // as sent: the length on the wire
        }
        const double median = Quantile(times, 0.5);
        // Compared as text; a bare == on the two char pointers would compare addresses.
        if (std::string_view(form.name) == "JSON")
            plainJson = median;
        char ratio[16] = "-";
        if (plainJson > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", median / plainJson);
        std::printf("  %-34s %8d %10.2f %10.2f %12zu %9s\n", form.name, form.repetitions, median,
                    *std::min_element(times.begin(), times.end()), bytes, ratio);
    }
}

// Needs a server slow enough for the readout to outlast many requests. The control connection
// starts the exposure and waits for state 3, the state that counts as reading out here, before any
// client thread exists.
void LatencyDuringReadout(int port, int clients) {
    HttpConnection control(port);
    if (!Put(control, "startexposure", "Duration=0.01&Light=true") || !WaitFor(control, "camerastate", "3")) {
        std::printf("  %d clients: no readout to measure during\n", clients);
        return;
    }
    std::atomic<bool> reading = true;
    // Sized before the threads start and never resized while they run. Each thread appends to its
    // own list only, so no lock is needed; the lists are merged after the joins.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    // Every client connects first; the reads are timed once all are connected.
    std::latch connected(clients);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            HttpConnection client(port);
            // An untimed first request keeps the cost of setting up the connection out of the
            // samples.
            client.Request("GET", "/api/v1/camera/0/camerastate");
            connected.arrive_and_wait();
            while (reading) {
                const auto start = Clock::now();
                const HttpAnswer reply = client.Request("GET", "/api/v1/camera/0/camerastate");
                const double took = Milliseconds(Clock::now() - start);
                // An answer with another state means the readout is over, so its time is thrown
                // away. The first client to see this clears the flag for all; the others finish
                // the request in hand and count it only if it still says 3.
                if (reply.body.find("\"Value\":3") == std::string::npos) {
                    reading = false;
                    break;
                }
                latencies[static_cast<std::size_t>(i)].push_back(took);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::vector<double> all;
    for (const auto &list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    if (all.empty()) {
        std::printf("  %d clients: no answer during the readout\n", clients);
        return;
    }
    std::printf("  %7d %9zu %10.3f %10.3f %10.3f\n", clients, all.size(), Quantile(all, 0.5),
                Quantile(all, 0.99), *std::max_element(all.begin(), all.end()));
    // The next call starts a new exposure, so this one is left to finish first.
    WaitFor(control, "imageready", "true");
}

// Seconds from the start of a full-frame exposure (3 ms) to its image,
// while pollers clients read camerastate every pause (0: back to back).
double ReadoutSeconds(int port, int pollers, std::chrono::milliseconds pause) {
    std::atomic<bool> running = true;
    std::vector<std::thread> threads;
    // One more than the pollers, for the calling thread, so the clock starts only when every
    // poller has had an answer. With no pollers the count is 1 and the wait below returns at once.
    std::latch connected(pollers + 1);
    for (int i = 0; i < pollers; ++i) {
        threads.emplace_back([&] {
            HttpConnection client(port);
            client.Request("GET", "/api/v1/camera/0/camerastate");
            connected.arrive_and_wait();
            while (running) {
                client.Request("GET", "/api/v1/camera/0/camerastate");
                if (pause.count() > 0)
                    std::this_thread::sleep_for(pause);
            }
        });
    }
    connected.arrive_and_wait();
    HttpConnection control(port);
    // Started before the request, so the exposure itself and the PUT are part of the figure. The
    // 20 ms polling pause can add about that much, roughly 0.5 % of a 4 s readout, and keeps this
    // client from loading the server much itself.
    const auto start = Clock::now();
    // Stays -1 when the exposure is refused or no image arrives in time.
    double seconds = -1;
    if (Put(control, "startexposure", "Duration=0.003&Light=true") &&
        WaitFor(control, "imageready", "true", std::chrono::milliseconds(20)))
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Cleared after the time is taken, so the up to 500 ms a sleeping poller needs to notice it
    // does not lengthen the result.
    running = false;
    for (std::thread &thread : threads)
        thread.join();
    return seconds;
}

void ReadoutPace(int port) {
    std::printf("\nfull-frame readout (start to image), alone and beside pollers of camerastate\n");
    std::printf("  %-34s %10s %9s\n", "pollers", "seconds", "x alone");
    const struct {
        const char *name;
        int pollers;
        std::chrono::milliseconds pause;
    } rows[] = {
        {"none", 0, std::chrono::milliseconds(0)},
        {"32, every 0.5 s", 32, std::chrono::milliseconds(500)},
        {"32, back to back", 32, std::chrono::milliseconds(0)},
    };
    // Filled by the row without pollers, which must therefore come first. With 4.0 s alone, 4.2 s
    // beside pollers prints 1.050; if that first run failed, alone is -1 and the ratios print as
    // 0.
    double alone = 0;
    for (const auto &row : rows) {
        const double seconds = ReadoutSeconds(port, row.pollers, row.pause);
        if (row.pollers == 0)
            alone = seconds;
        std::printf("  %-34s %10.3f %9.3f\n", row.name, seconds, alone > 0 ? seconds / alone : 0.0);
    }
}

} // namespace

// Uses two servers one after the other: an unpaced one for the download times, where the camera's
// speed must not matter, and a slowed one whose readout is long enough to measure during.
int main(int argc, char **argv) {
    const std::string server =
        argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path() / "corvane-alpaca").string();
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/corvane-alpaca-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::filesystem::path config = pattern;

    Server fast = StartServer(server, config, 0);
    if (fast.port == 0) {
        std::fprintf(stderr, "alpaca_bench: %s did not start\n", server.c_str());
        return 1;
    }
    {
        // Takes one frame before any download is timed, so that imagearray has an image to return;
        // without it there is nothing to measure and the run ends here.
        HttpConnection client(fast.port);
        if (!Put(client, "connected", "Connected=true") ||
            !Put(client, "startexposure", "Duration=0.01&Light=true") ||
            !WaitFor(client, "imageready", "true")) {
            std::fprintf(stderr, "alpaca_bench: no frame from the virtual camera\n");
            StopServer(fast);
            return 1;
        }
    }
    Download(fast.port);
    StopServer(fast);

    // 10 us a pixel: a full-frame readout lasts about 4 s, as on a real port.
    Server slow = StartServer(server, config, 10);
    {
        // This is a new process, so the camera has to be connected again. No frame is needed
        // beforehand, since each measurement below starts its own exposure: 768 * 512 pixels at 10
        // us give about 3.9 s.
        HttpConnection client(slow.port);
        Put(client, "connected", "Connected=true");
    }
    std::printf(
        "\nproperty read (GET camerastate) while a full-frame readout runs, each client keep-alive\n");
    std::printf("  %7s %9s %10s %10s %10s\n", "clients", "requests", "median ms", "p99 ms", "worst ms");
    for (const int clients : {1, 8, 32})
        LatencyDuringReadout(slow.port, clients);
    ReadoutPace(slow.port);
    StopServer(slow);
    // Removed only after the second server has exited, since both were given this directory.
    std::filesystem::remove_all(config);
    return 0;
}

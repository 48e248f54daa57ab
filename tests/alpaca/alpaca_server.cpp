/*
 * Runs the built server as a child process and speaks HTTP to it, so tests meet it as a client
 * does. The ServerProcess constructor forks and execs the program, then reads the port from the
 * line it prints; a Client made with that port sends the requests, its member calls all going
 * through Get, Put or Send. pid_ ties the process methods together: Wait and WaitForExit set it to
 * -1 once they have reaped the child, so later calls and the destructor do not signal or wait for
 * a process that is gone.
 */
#include "alpaca_server.h"

#include "built_programs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::alpaca::test {
namespace {

const std::string ServerPath = harness::BuiltProgram(CORVANE_ALPACA_PATH);

// Reads byte by byte until the newline, the end of the stream or the timeout; in the last two
// cases it returns what had arrived, perhaps nothing.
std::string ReadLine(int descriptor, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{descriptor, POLLIN, 0};
        // Waits in slices of at most 100 ms, so that the deadline is looked at again even when the
        // server prints nothing.
        if (poll(&wait, 1, 100) <= 0)
            continue;
        char c = 0;
        // Zero bytes mean the writing side is closed, as when the server exits on a bad argument;
        // there is no use waiting out the timeout.
        if (read(descriptor, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

} // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments, const std::string &simSettings,
                             const std::filesystem::path &configHome) {
    bool portGiven = false;
    for (const std::string &argument : arguments)
        portGiven = portGiven || argument == "--http-port";
    if (!portGiven) {
        arguments.push_back("--http-port");
        arguments.push_back("0");
    }
    // The object's address keeps the logs apart when several live servers share one configHome.
    logPath_ = configHome / ("server-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
    // Everything the child needs is made before fork: it only redirects and execs.
    std::vector<std::string> environment;
    for (char **item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        // Inherited values are dropped, so the child sees only those given here; with empty
        // simSettings, CORVANE_SIM stays unset.
        if (!text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("CORVANE_SIM="))
            environment.emplace_back(text);
    }
    environment.push_back("XDG_CONFIG_HOME=" + configHome.string());
    if (!simSettings.empty())
        environment.push_back("CORVANE_SIM=" + simSettings);
    std::vector<char *> envp;
    // The pointers lead into the strings of environment, which must not grow or change from here
    // until execve.
    for (std::string &item : environment)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(ServerPath.c_str()));
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec leaves the server only the copies dup2 makes below. If the pipe fails, pid_
    // stays -1 and Listening() is false.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    const int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        if (log >= 0)
            dup2(log, 2);
        execve(ServerPath.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (log >= 0)
        close(log);
    // The parent's writing end must go before the read, or a dead child would never show as end of
    // stream.
    close(out[1]);
    if (pid_ > 0) {
        // A guard only: a sanitized server on a loaded machine may take many seconds.
        line_ = ReadLine(out[0], std::chrono::seconds(60));
        const std::string prefix = "listening on http://127.0.0.1:";
        // A line ending in ":11111" gives port_ 11111. With another line port_ stays 0, but pid_
        // is kept so that Wait can still fetch the exit status.
        if (line_.rfind(prefix, 0) == 0)
            port_ = std::atoi(line_.c_str() + prefix.size());
    }
    close(out[0]);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ServerProcess::Log() const {
    std::ifstream file(logPath_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls every 10 ms. Exit status 3 returns 3, death by SIGTERM returns 128 + 15 = 143; after a
// timeout pid_ is kept, so the destructor still kills the child.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ServerProcess::Signal(int signal) {
    if (pid_ > 0)
        kill(pid_, signal);
}

int ServerProcess::WaitForExit() {
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) != pid_) {
        if (errno != EINTR)
            return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ServerProcess::Stop(int signal) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    return Wait(std::chrono::seconds(60));
}

Client::Client(int port) : http_(port) {}

// The query is joined to the path as it stands: callers encode it themselves, and can send
// malformed ones on purpose.
Reply Client::Get(const std::string &path, const std::string &query, const std::string &accept,
                  HttpHeaders headers) {
    if (!accept.empty())
        headers.emplace_back("Accept", accept);
    const HttpAnswer answer = http_.Request("GET", query.empty() ? path : path + "?" + query, {}, headers);
    return {answer.status, answer.Header("content-type"), answer.body};
}

Reply Client::Put(const std::string &path, const std::string &form) {
    return Send("PUT", path, form);
}

Reply Client::Send(const std::string &method, const std::string &path, const std::string &body,
                   const std::string &contentType) {
    HttpHeaders headers;
    if (method != "GET" && method != "HEAD")
        headers.emplace_back("Content-Type", contentType);
    const HttpAnswer answer = http_.Request(method, path, body, headers);
    return {answer.status, answer.Header("content-type"), answer.body};
}

// A null json stands for a wrong status or content type, so callers test is_object() before they
// trust the reply.
json Client::GetMember(const std::string &member, const std::string &query) {
    const Reply reply = Get("/api/v1/camera/0/" + member, query);
    if (reply.status != 200 || reply.contentType != "application/json")
        return json();
    return reply.Json();
}

json Client::PutMember(const std::string &member, const std::string &form) {
    const Reply reply = Put("/api/v1/camera/0/" + member, form);
    if (reply.status != 200 || reply.contentType != "application/json")
        return json();
    return reply.Json();
}

json Client::Value(const std::string &member) {
    const json reply = GetMember(member);
    if (!reply.is_object() || reply.value("ErrorNumber", -1) != 0)
        return json();
    return reply["Value"];
}

void Client::Call(const std::string &member, const std::string &form) {
    const json reply = PutMember(member, form);
    if (!reply.is_object() || reply.value("ErrorNumber", -1) != 0)
        throw std::runtime_error("PUT " + member + " " + form + " failed: " + reply.dump());
}

void Client::Connect() {
    Call("connected", "Connected=true");
}

// The predicate gets a null json when a poll fails, so it must accept null without throwing.
bool Client::WaitUntil(const std::string &member, const std::function<bool(const json &)> &predicate,
                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate(Value(member)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::optional<OracleImage> ReadOracle(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    if (!(file >> magic >> width >> height >> maxval) || magic != "P5" || width < 1 || height < 1)
        return std::nullopt;
    // Skip exactly one byte: the first pixel byte may itself look like white space.
    file.get(); // the one blank after maxval
    OracleImage image{width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (uint16_t &pixel : image.pixels) {
        unsigned char bytes[2];
        if (!file.read(reinterpret_cast<char *>(bytes), 2))
            return std::nullopt;
        // The high byte comes first: 0x0F, 0xFF gives 15 * 256 + 255 = 4095.
        pixel = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    }
    return image;
}

// Binding to port 0 lets the kernel choose; getsockname then tells which port it was. Closing the
// socket frees the port for the caller's use.
uint16_t FreeUdpPort() {
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size);
    close(descriptor);
    return ntohs(address.sin_port);
}

} // namespace corvane::alpaca::test

/*
 * Runs a real indiserver as a child process and talks to it through a libindi client, then decodes
 * the images that come back for comparison. The constructor forks the server into a process group
 * and home directory, and Stop ends that group. The client's library callbacks arrive on another
 * thread and store states, messages and BLOBs under one mutex, and the test side polls those
 * stores through WaitFor. To tell a fresh answer from an old one, a caller reads a count before
 * sending and waits for it to grow. The two readers at the end turn a PGM file and a FITS BLOB
 * into the same Image form.
 */
#include "indi_session.h"

#include <fitsio.h>
#include <libindi/basedevice.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::indi::test {
namespace {

namespace fs = std::filesystem;

// Binds a loopback socket to port 0 so that the kernel picks an unused port, then reads the number
// back with getsockname. The probe is closed before returning because indiserver has to bind that
// port itself. A result of 0 means failure, and the ServerProcess constructor then starts nothing.
int FreeTcpPort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

fs::path MakeHome() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-indi-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern does not
// loop: "x" to "xx" in "x-x" gives "xx-xx" and ends.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// WNOWAIT leaves the child a zombie for the later waitpid in Stop. With WNOHANG, waitid also
// returns 0 when nothing has exited, so the zeroed si_pid is what tells the two cases apart.
bool Exited(int pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

} // namespace

// An empty home makes the object create a temporary directory and own it; a directory given by the
// caller is used but not deleted. If there is no home or no port, it returns before forking and
// pid_ is not set here.
ServerProcess::ServerProcess(const std::string &driverPath, const std::string &simSettings,
                             const std::filesystem::path &home,
                             const std::vector<std::string> &extraDrivers) {
    home_ = home.empty() ? MakeHome() : home;
    ownsHome_ = home.empty();
    port_ = FreeTcpPort();
    if (home_.empty() || port_ == 0)
        return;
    const std::string portText = std::to_string(port_);
    const std::string socketPath = (home_ / "indiserver.socket").string();
    const std::string logPath = (home_ / "indiserver.log").string();
    const std::string sim = Replace(simSettings, "@HOME@", home_.string());
    // With -r 0 indiserver does not restart a driver that dies, and -u puts its Unix socket inside
    // this server's own home instead of the shared default path.
    std::vector<std::string> arguments = {"indiserver", "-p", portText, "-u",
                                          socketPath,   "-r", "0",      driverPath};
    arguments.insert(arguments.end(), extraDrivers.begin(), extraDrivers.end());
    // argv points into the strings of arguments, so that vector must not change or go away before
    // execvp. The closing null pointer is required by execvp.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const int pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first, and Stop can
        // signal -pid_. If the child has already called execvp, the parent's call fails harmlessly
        // because the group is set by then.
        setpgid(0, 0);
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
        // means the home could not be entered, 127 below that indiserver could not be executed.
        if (chdir(home_.c_str()) != 0)
            _exit(126);
        setenv("HOME", home_.c_str(), 1);
        // An empty setting removes the variable, so a CORVANE_SIM inherited from the shell that
        // started the tests does not reach the driver.
        if (sim.empty())
            unsetenv("CORVANE_SIM");
        else
            setenv("CORVANE_SIM", sim.c_str(), 1);
        execvp("indiserver", argv.data());
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        pid_ = pid;
    }
}

// The processes are stopped first, so that they no longer write into the directory while it is
// removed. The error_code overload keeps a failed removal from throwing out of the destructor.
ServerProcess::~ServerProcess() {
    Stop();
    if (ownsHome_ && !home_.empty()) {
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
}

void ServerProcess::Stop() {
    if (pid_ <= 0)
        return;
    // The driver runs in the server's process group. The server stays a
    // zombie until reaped below, so the group id cannot be reused meanwhile.
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Exited(pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sent even when the server has exited in time, because a driver in the group may outlive it.
    // It must come before waitpid, which frees the pid. Setting pid_ to -1 afterwards makes a
    // second Stop, such as the destructor's, do nothing.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string ServerProcess::Log() const {
    std::ifstream in(home_ / "indiserver.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The devices are registered before connecting because the library asks the server for the watched
// ones as it connects. open_ keeps the result of the last attempt, so the destructor disconnects
// only a connection that was made.
bool TestClient::Open(int port, const std::vector<std::string> &otherDevices) {
    setServer("127.0.0.1", static_cast<unsigned>(port));
    watchDevice(Device);
    for (const std::string &device : otherDevices)
        watchDevice(device.c_str());
    // The server may take long to start on a loaded machine.
    const auto deadline = Clock::now() + DefaultWait;
    while (!(open_ = connectServer())) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // INDI servers send no BLOBs until a client asks for them, and the request needs the open
    // connection. B_ALSO keeps the other property traffic coming beside the images.
    setBLOBMode(B_ALSO, Device, nullptr);
    return true;
}

TestClient::~TestClient() {
    if (open_)
        disconnectServer();
}

bool TestClient::WaitFor(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) {
    // The predicate takes the lock itself through the accessors.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        // A notification that falls between the predicate's check and this lock is missed. The
        // wait is therefore cut into slices of at most 50 ms, after which the predicate is checked
        // again.
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            Clock::now() >= deadline) {
            // The lock is released for one last check, so that a change arriving right at the
            // deadline still counts.
            lock.unlock();
            return predicate();
        }
    }
}

bool TestClient::WaitForDefined(const std::string &property, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
            const PropertySeen seen = Seen(property);
            return seen.updates > 0 && !seen.deleted;
        },
        timeout);
}

// The count in after must be read before the request is sent: with 3 read beforehand, the wait
// ends at the fourth update, even if that came before this call.
bool TestClient::WaitForUpdate(const std::string &property, int after, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return Updates(property) > after; }, timeout);
}

// Looks only at the latest state. A state left from an earlier request satisfies it at once, and
// one that passes quickly between two checks can be missed; StatesSince shows such passing states.
bool TestClient::WaitForState(const std::string &property, IPState state, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return Seen(property).updates > 0 && Seen(property).state == state; }, timeout);
}

PropertySeen TestClient::Seen(const std::string &property) {
    std::lock_guard lock(mutex_);
    const auto found = properties_.find(property);
    return found == properties_.end() ? PropertySeen{} : found->second;
}

// Record adds one state for each update, so an update count serves as an index here: since 2 with
// five states recorded returns the last three. A negative or too large value gives an empty list.
std::vector<IPState> TestClient::StatesSince(const std::string &property, int since) {
    std::lock_guard lock(mutex_);
    const std::vector<IPState> &all = history_[property];
    if (since < 0 || static_cast<size_t>(since) >= all.size())
        return {};
    return {all.begin() + since, all.end()};
}

size_t TestClient::BlobCount() {
    std::lock_guard lock(mutex_);
    return blobs_.size();
}

std::vector<char> TestClient::Blob(size_t index) {
    std::lock_guard lock(mutex_);
    return index < blobs_.size() ? blobs_[index] : std::vector<char>{};
}

size_t TestClient::MessageCount() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<std::string> TestClient::MessagesSince(size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= messages_.size())
        return {};
    return {messages_.begin() + static_cast<long>(index), messages_.end()};
}

void TestClient::SendNumbersTo(const std::string &device, const std::string &property,
                               const std::vector<std::pair<std::string, double>> &values) {
    // The elements start zeroed and strncpy copies one byte less than the field holds, so the
    // names stay terminated. The vector only borrows this storage, which must live until the send
    // returns.
    std::vector<INumber> elements(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::strncpy(elements[i].name, values[i].first.c_str(), MAXINDINAME - 1);
        elements[i].value = values[i].second;
    }
    INumberVectorProperty vector{};
    std::strncpy(vector.device, device.c_str(), MAXINDIDEVICE - 1);
    std::strncpy(vector.name, property.c_str(), MAXINDINAME - 1);
    vector.np = elements.data();
    vector.nnp = static_cast<int>(elements.size());
    sendNewNumber(INDI::Property(&vector));
}

// As Ekos does: every element of the vector, the one asked for On and the rest Off.
void TestClient::SendSwitchOnTo(const std::string &device, const std::string &property,
                                const std::string &element) {
    // The requested element stays first, and index 0 is the one set On below. If the device or
    // property is not known yet, that single element is sent alone.
    std::vector<std::string> names = {element};
    if (INDI::BaseDevice found = getDevice(device.c_str()); found.isValid()) {
        if (INDI::PropertySwitch known = found.getSwitch(property.c_str()); known.isValid()) {
            for (const auto &widget : known) {
                if (element != widget.getName())
                    names.push_back(widget.getName());
            }
        }
    }
    std::vector<ISwitch> elements(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::strncpy(elements[i].name, names[i].c_str(), MAXINDINAME - 1);
        elements[i].s = i == 0 ? ISS_ON : ISS_OFF;
    }
    ISwitchVectorProperty vector{};
    std::strncpy(vector.device, device.c_str(), MAXINDIDEVICE - 1);
    std::strncpy(vector.name, property.c_str(), MAXINDINAME - 1);
    vector.sp = elements.data();
    vector.nsp = static_cast<int>(elements.size());
    sendNewSwitch(INDI::Property(&vector));
}

void TestClient::SendTextValue(const std::string &property, const std::string &element,
                               const std::string &text) {
    sendNewText(Device, property.c_str(), element.c_str(), text.c_str());
}

// IPS_BUSY stands for a step that timed out; otherwise the driver's own OK or ALERT is returned.
// Simulation is confirmed On before CONNECT is sent, so the driver connects with it in force.
IPState TestClient::Connect(bool simulation) {
    if (!WaitForDefined("CONNECTION") || !WaitForDefined("SIMULATION"))
        return IPS_BUSY;
    if (simulation) {
        SendSwitchOn("SIMULATION", "ENABLE");
        if (!WaitFor([&] {
                const PropertySeen seen = Seen("SIMULATION");
                return seen.state == IPS_OK && seen.switches.count("ENABLE") && seen.switches.at("ENABLE");
            }))
            return IPS_BUSY;
    }
    const int before = Updates("CONNECTION");
    SendSwitchOn("CONNECTION", "CONNECT");
    if (!WaitFor([&] {
            const PropertySeen seen = Seen("CONNECTION");
            return seen.updates > before && (seen.state == IPS_OK || seen.state == IPS_ALERT);
        }))
        return IPS_BUSY;
    return Seen("CONNECTION").state;
}

bool TestClient::ConnectCamera(bool simulation) {
    return Connect(simulation) == IPS_OK && Seen("CONNECTION").switches["CONNECT"] &&
           WaitForDefined("CCD_FRAME") && WaitForDefined("CCD_BINNING") && WaitForDefined("CCD1");
}

// Waits for CCD_FRAME to be deleted as well, so that a following ConnectCamera does not take the
// old definition for a new one.
bool TestClient::DisconnectCamera() {
    SendSwitchOn("CONNECTION", "DISCONNECT");
    return WaitFor([&] {
        const PropertySeen seen = Seen("CONNECTION");
        return seen.state == IPS_IDLE && seen.switches.count("DISCONNECT") &&
               seen.switches.at("DISCONNECT") && Seen("CCD_FRAME").deleted;
    });
}

void TestClient::newProperty(INDI::Property property) {
    Record(property);
}

void TestClient::removeProperty(INDI::Property property) {
    {
        std::lock_guard lock(mutex_);
        // The entry stays with its last values and update count, so counts keep rising when the
        // property is defined again; Record then clears the flag.
        properties_[Key(property)].deleted = true;
    }
    changed_.notify_all();
}

void TestClient::updateProperty(INDI::Property property) {
    Record(property);
}

void TestClient::newMessage(INDI::BaseDevice device, int messageId) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(device.messageQueue(static_cast<size_t>(messageId)));
    }
    changed_.notify_all();
}

// Definitions and updates both come through here, so a property's first definition already counts
// as update 1.
void TestClient::Record(INDI::Property property) {
    {
        std::lock_guard lock(mutex_);
        PropertySeen &seen = properties_[Key(property)];
        seen.state = property.getState();
        seen.deleted = false;
        ++seen.updates;
        history_[Key(property)].push_back(seen.state);
        switch (property.getType()) {
        case INDI_NUMBER:
            for (const auto &element : *property.getNumber()) {
                seen.numbers[element.getName()] = element.getValue();
                seen.limits[element.getName()] = {element.getMin(), element.getMax(), element.getStep()};
            }
            break;
        case INDI_SWITCH:
            for (const auto &element : *property.getSwitch())
                seen.switches[element.getName()] = element.getState() == ISS_ON;
            break;
        case INDI_TEXT:
            for (const auto &element : *property.getText())
                seen.texts[element.getName()] = element.getText() != nullptr ? element.getText() : "";
            break;
        case INDI_BLOB:
            for (const auto &element : *property.getBLOB()) {
                // A BLOB property without data, as in its definition, adds no image, so BlobCount
                // counts deliveries. The bytes are copied because the library owns its buffer.
                if (element.getSize() > 0) {
                    const char *data = static_cast<const char *>(element.getBlob());
                    blobs_.emplace_back(data, data + element.getSize());
                }
            }
            break;
        default:
            break;
        }
    }
    changed_.notify_all();
}

// Properties of the main device go by their bare name, others with a prefix: CCD1 of a device
// "Other" becomes "Other.CCD1".
std::string TestClient::Key(INDI::Property property) {
    const std::string device = property.getDeviceName();
    return device == Device ? property.getName() : device + "." + property.getName();
}

bool ReadOraclePgm(const std::filesystem::path &path, Image &image, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    long maxValue = 0;
    if (!(in >> magic >> image.width >> image.height >> maxValue) || magic != "P5" || maxValue != 16383) {
        error = "not a P5 maxval 16383 image: " + path.string();
        return false;
    }
    // Exactly one whitespace byte separates the maximum value from the pixels; skipping more could
    // swallow pixel data.
    in.get();
    const size_t count = static_cast<size_t>(image.width * image.height);
    std::vector<unsigned char> bytes(count * 2);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        error = "short image data in " + path.string();
        return false;
    }
    image.pixels.resize(count);
    // A maximum above 255 means two bytes per sample, high byte first: 0x12 and 0x34 give 0x1234,
    // or 4660.
    for (size_t i = 0; i < count; ++i)
        image.pixels[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return true;
}

bool ReadFitsBlob(const std::vector<char> &blob, Image &image, std::string &error) {
    // cfitsio wants a writable buffer and keeps the addresses of memory and size, so these three
    // must outlive the open file.
    std::vector<char> copy = blob;
    void *memory = copy.data();
    size_t size = copy.size();
    fitsfile *file = nullptr;
    int status = 0;
    if (fits_open_memfile(&file, "blob.fits", READONLY, &memory, &size, 0, nullptr, &status) != 0) {
        error = "cfitsio cannot open the BLOB (status " + std::to_string(status) + ")";
        return false;
    }
    int keywordCount = 0;
    fits_get_hdrspace(file, &keywordCount, nullptr, &status);
    // Keywords count from 1. cfitsio calls do nothing once status is nonzero, so the first error
    // survives to the single check at the end. A repeated keyword keeps its last value.
    for (int i = 1; i <= keywordCount && status == 0; ++i) {
        char name[FLEN_KEYWORD], value[FLEN_VALUE], comment[FLEN_COMMENT];
        fits_read_keyn(file, i, name, value, comment, &status);
        std::string text = value;
        // String values come quoted and padded: 'Dark    ' loses its quotes, then its trailing
        // blanks, and becomes Dark. An all-blank string becomes empty, because npos + 1 wraps to
        // 0. Numbers stay as the text in the header.
        if (text.size() >= 2 && text.front() == '\'') {
            text = text.substr(1, text.rfind('\'') - 1);
            text.erase(text.find_last_not_of(' ') + 1);
        }
        image.keywords[name] = text;
    }
    long axes[2] = {0, 0};
    int dimensions = 0;
    fits_get_img_dim(file, &dimensions, &status);
    fits_get_img_size(file, 2, axes, &status);
    if (status == 0 && dimensions == 2) {
        image.width = axes[0];
        image.height = axes[1];
        image.pixels.resize(static_cast<size_t>(axes[0] * axes[1]));
        unsigned short nothing = 0;
        int anyNull = 0;
        // Reading as TUSHORT applies the header's scaling, so 16-bit data stored with an offset of
        // 32768 comes out as 0 to 65535. A null value of 0 turns off the check for undefined
        // pixels.
        fits_read_img(file, TUSHORT, 1, static_cast<LONGLONG>(image.pixels.size()), &nothing,
                      image.pixels.data(), &anyNull, &status);
    }
    // Closing has its own status so that it runs after a failed read too and leaves the read's
    // error for the message.
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    if (status != 0 || dimensions != 2) {
        error = "cfitsio could not read a 2-D image from the BLOB (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

} // namespace corvane::indi::test

// The driver's XML as a client receives it from indiserver, read off a raw
// socket: what is defined and deleted, in order, and every message whole.
#include "driver_fixture.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace corvane::indi::test {
namespace {

using namespace std::chrono_literals;

// One top-level element from the server: a definition, an update, a
// deletion or a message.
struct Event {
    std::string tag; // defSwitchVector, setNumberVector, delProperty, message, ...
    std::string name;
    std::string state;
    std::string message; // the message attribute, entities decoded
    std::string body;    // the whole element
};

std::string Attribute(const std::string &element, const char *attribute) {
    const std::regex pattern(std::string("\\b") + attribute + "=\"([^\"]*)\"");
    std::smatch match;
    const std::string head = element.substr(0, element.find('>'));
    return std::regex_search(head, match, pattern) ? match[1].str() : "";
}

std::string Decoded(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[entity, character] : entities) {
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), character);
    }
    return text;
}

class RawClient {
  public:
    ~RawClient() {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }

    bool Open(int port) {
        // The server may take long to start on a loaded machine.
        const auto guard = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < guard) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                reader_ = std::thread([this] { Read(); });
                Send("<getProperties version=\"1.7\"/>");
                return true;
            }
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void Send(const std::string &xml) { (void)!write(fd_, xml.data(), xml.size()); }
    void Switch(const std::string &property, const std::string &element) {
        Send("<newSwitchVector device=\"" + std::string(Device) + "\" name=\"" + property +
             "\"><oneSwitch name=\"" + element + "\">On</oneSwitch></newSwitchVector>");
    }
    void Numbers(const std::string &property, const Values &values) {
        std::string xml =
            "<newNumberVector device=\"" + std::string(Device) + "\" name=\"" + property + "\">";
        for (const auto &[element, value] : values)
            xml += "<oneNumber name=\"" + element + "\">" + std::to_string(value) + "</oneNumber>";
        Send(xml + "</newNumberVector>");
    }
    void Text(const std::string &property, const std::string &element, const std::string &text) {
        Send("<newTextVector device=\"" + std::string(Device) + "\" name=\"" + property +
             "\"><oneText name=\"" + element + "\">" + text + "</oneText></newTextVector>");
    }

    // Waits until everything the driver sent in answer to what was sent
    // before has arrived: the driver answers in order, and a getProperties
    // is answered by defining CONNECTION first. Returns the number of events
    // before that answer.
    size_t Barrier() {
        const size_t from = Count();
        Send("<getProperties version=\"1.7\" device=\"" + std::string(Device) + "\"/>");
        size_t at = 0;
        WaitFor([&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (events_[i].tag == "defSwitchVector" && events_[i].name == "CONNECTION") {
                    at = i;
                    return true;
                }
            }
            return false;
        });
        return at;
    }

    // The time-out is a guard against a hang, never what ends a wait on a loaded machine.
    bool WaitFor(const std::function<bool()> &predicate, std::chrono::seconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, predicate);
    }
    bool WaitForEvent(size_t from, const std::function<bool(const Event &)> &match) {
        return WaitFor([&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (match(events_[i]))
                    return true;
            }
            return false;
        });
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::vector<Event> Events(size_t from, size_t to = SIZE_MAX) {
        std::lock_guard lock(mutex_);
        to = std::min(to, events_.size());
        return from < to ? std::vector<Event>(events_.begin() + long(from), events_.begin() + long(to))
                         : std::vector<Event>{};
    }

  private:
    void Read() {
        std::string buffer;
        char bytes[65536];
        for (;;) {
            const ssize_t got = read(fd_, bytes, sizeof bytes);
            if (got <= 0)
                return;
            buffer.append(bytes, static_cast<size_t>(got));
            std::vector<Event> parsed;
            size_t used = 0;
            while (true) {
                const size_t start = buffer.find('<', used);
                if (start == std::string::npos)
                    break;
                const size_t headEnd = buffer.find('>', start);
                if (headEnd == std::string::npos)
                    break;
                const std::string tag =
                    buffer.substr(start + 1, buffer.find_first_of(" />", start + 1) - start - 1);
                size_t end = headEnd + 1;
                if (buffer[headEnd - 1] != '/' && tag[0] != '/' && tag[0] != '?') {
                    const size_t close = buffer.find("</" + tag + ">", headEnd);
                    if (close == std::string::npos)
                        break;
                    end = close + tag.size() + 3;
                }
                const std::string element = buffer.substr(start, end - start);
                if (tag[0] != '/' && tag[0] != '?')
                    parsed.push_back({tag, Attribute(element, "name"), Attribute(element, "state"),
                                      Decoded(Attribute(element, "message")), element});
                used = end;
            }
            buffer.erase(0, used);
            std::lock_guard lock(mutex_);
            events_.insert(events_.end(), parsed.begin(), parsed.end());
            changed_.notify_all();
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A message whole within what INDI carries (its level's tag included), and
// neither continued from another nor cut to fit.
void ExpectWhole(const std::string &message) {
    static const std::regex tag("^\\[(ERROR|WARNING|INFO|DEBUG)\\] ");
    EXPECT_LT(message.size(), 256u) << message;
    EXPECT_TRUE(std::regex_search(message, tag)) << message;
    const std::string text = std::regex_replace(message, tag, "");
    EXPECT_FALSE(text.starts_with("...")) << message;
    // INDI's own short notes end in "..." too.
    EXPECT_FALSE(text.ends_with("...") && text.size() > 200) << message;
}

bool IsDefinition(const Event &event) {
    return event.tag.starts_with("def") && event.tag.ends_with("Vector");
}

class Wire : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveVirtualCamera)
            GTEST_SKIP() << "libcorvane-sim is not built";
    }
    bool Open(const std::string &simSettings, const std::string &driver = DriverPath) {
        server_ = std::make_unique<ServerProcess>(driver, simSettings);
        client_ = std::make_unique<RawClient>();
        return client_->Open(server_->Port()) && client_->WaitForEvent(0, [](const Event &e) {
            return e.name == "SIMULATION" && IsDefinition(e);
        });
    }
    // Simulation on, and everything the driver sent before its answer here.
    // (The barrier alone cannot tell its answer from the definitions still
    // coming for the first getProperties, or for the server's own at its
    // start: the answer to the switch comes after them.)
    void EnableSimulation() {
        const size_t from = client_->Count();
        client_->Switch("SIMULATION", "ENABLE");
        EXPECT_TRUE(client_->WaitForEvent(from, [](const Event &e) {
            return e.name == "SIMULATION" && e.tag == "setSwitchVector" && e.state == "Ok";
        }));
        client_->Barrier();
    }
    // What the driver said since `from`, one message a line.
    std::string Said(size_t from) {
        std::string said;
        for (const Event &event : client_->Events(from)) {
            if (!event.message.empty())
                said += event.message + "\n";
        }
        return said;
    }

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<RawClient> client_;
};

// A connection, a disconnection and a connection again: within the driver's
// answer to each, no property is both defined and deleted, none that the
// driver does not offer is ever defined, and nothing is deleted that was not
// defined before.
TEST_F(Wire, NoPropertyIsDefinedAndDeletedInOneAnswer) {
    ASSERT_TRUE(Open("seed=7"));
    EnableSimulation();

    struct Step {
        const char *element;
        const char *seen; // a property the step defines (CONNECT) or deletes
    };
    const Step steps[] = {
        {"CONNECT", "CCD_EXPOSURE"}, {"DISCONNECT", "CCD_EXPOSURE"}, {"CONNECT", "CCD_EXPOSURE"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.element);
        const size_t from = client_->Count();
        client_->Switch("CONNECTION", step.element);
        ASSERT_TRUE(client_->WaitForEvent(from, [&](const Event &e) {
            return e.name == "CONNECTION" && e.tag == "setSwitchVector" && e.state != "Busy";
        })) << Said(from);
        const size_t to = client_->Barrier();
        // The answer begins with CONNECTION's new state: what came before it
        // is the end of the answer to the previous barrier.
        const std::vector<Event> events = client_->Events(from, to);
        auto answer = std::find_if(events.begin(), events.end(), [](const Event &e) {
            return e.name == "CONNECTION" && e.tag == "setSwitchVector";
        });
        std::set<std::string> defined, deleted;
        for (const Event &event : std::vector<Event>(answer, events.end())) {
            if (IsDefinition(event))
                defined.insert(event.name);
            if (event.tag == "delProperty")
                deleted.insert(event.name);
        }
        EXPECT_TRUE((std::string(step.element) == "CONNECT" ? defined : deleted).count(step.seen))
            << Said(from);
        for (const std::string &name : defined)
            EXPECT_EQ(deleted.count(name), 0u) << name << " defined and deleted in one answer";
    }

    std::set<std::string> known;
    for (const Event &event : client_->Events(0)) {
        EXPECT_NE(event.name, "CCD_FAST_TOGGLE") << event.tag;
        EXPECT_NE(event.name, "CCD_FAST_COUNT") << event.tag;
        if (IsDefinition(event))
            known.insert(event.name);
        if (event.tag == "delProperty") {
            EXPECT_EQ(known.erase(event.name), 1u) << event.name << " deleted but not defined";
        }
    }
}

// Each refusal, as a user meets them in one night: it comes as one message,
// whole (INDI carries 256 characters, its level's tag included, and nothing
// continues in another), and the last message after it says what went wrong.
TEST_F(Wire, EveryRefusalIsOneWholeMessageThatSaysWhatWentWrong) {
    // The camera holds each full frame's readout at pixel 1000 until the
    // steps that must find it draining have been answered; the 2 x 2 frame
    // is never held.
    ASSERT_TRUE(Open("seed=7," + HoldAt(1000)));
    RawClient &client = *client_;
    const std::filesystem::path held = HeldFile(server_->Home());
    const auto exposure = [&](double seconds) {
        client.Numbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", seconds}});
    };
    const auto readoutBegun = [&](size_t from) {
        return client.WaitForEvent(from, [](const Event &e) {
            return e.name == "CCD_EXPOSURE" && e.tag == "setNumberVector" && e.state == "Busy" &&
                   std::regex_search(e.body, std::regex(">\\s*0\\s*<"));
        });
    };

    struct Step {
        const char *what;
        std::function<void(size_t from)> act;
        const char *last; // in the last message of the driver's answer; null: none asked for
        bool one = true;  // the answer is exactly one message
    };
    const std::string digits(100000, '9');
    const Step steps[] = {
        {"connect with no camera", [&](size_t) { client.Switch("CONNECTION", "CONNECT"); },
         "Connection refused: no camera answering on port 0x378"},
        {"a port of 100,000 digits", [&](size_t) { client.Text("CORVANE_PORT", "ADDRESS", digits); },
         "(100000 characters)\" refused"},
        {"connect in simulation",
         [&](size_t) {
             client.Switch("SIMULATION", "ENABLE");
             client.Switch("CONNECTION", "CONNECT");
         },
         "Camera found on port 0x378", false},
        {"a frame off the sensor",
         [&](size_t) {
             client.Numbers("CCD_FRAME", {{"X", 700}});
         },
         "Frame X=700, Y=0, 768 x 512: window columns 701..1468"},
        {"an exposure after it", [&](size_t) { exposure(0.1); },
         "Exposure refused: the last frame asked for was not taken. Send one the camera takes"},
        {"the frame back on the sensor",
         [&](size_t) {
             client.Numbers("CCD_FRAME", {{"X", 0}});
         },
         nullptr, false},
        {"a long exposure", [&](size_t) { exposure(3600); }, nullptr, false},
        {"a good binning during it",
         [&](size_t) {
             client.Numbers("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}});
         },
         "Binning 2 x 2 refused: an exposure is in progress; abort it or wait for its image. Send it again"},
        {"a frame type during it", [&](size_t) { client.Switch("CCD_FRAME_TYPE", "FRAME_DARK"); },
         "Frame type refused: an exposure is in progress"},
        {"delays during it",
         [&](size_t) {
             client.Numbers("CORVANE_DELAYS", {{"READING_DELAY", 3}});
         },
         "Delays 200 ms, 3 reads refused: an exposure is in progress"},
        {"a port during it", [&](size_t) { client.Text("CORVANE_PORT", "ADDRESS", "0x278"); },
         "Port 0x278 refused: an exposure is in progress"},
        {"the search during it", [&](size_t) { client.Switch("CORVANE_FIND_READING_DELAY", "FIND"); },
         "Reading-delay search refused: an exposure is in progress"},
        {"native transfer", [&](size_t) { client.Switch("CCD_TRANSFER_FORMAT", "FORMAT_NATIVE"); },
         "Transfer format FORMAT_NATIVE refused"},
        {"an exposure too long", [&](size_t) { exposure(60000); },
         "Exposure 60000 s refused: the camera takes"},
        {"abort", [&](size_t) { client.Switch("CCD_ABORT_EXPOSURE", "ABORT"); }, "Exposure aborted"},
        {"an exposure after the refusals", [&](size_t) { exposure(0.1); },
         "as they came while the camera was busy. Send it again, then ask for the exposure"},
        {"the values again, a full frame read out and aborted",
         [&](size_t from) {
             client.Numbers("CCD_BINNING", {{"HOR_BIN", 2}, {"VER_BIN", 2}});
             client.Numbers("CCD_BINNING", {{"HOR_BIN", 1}, {"VER_BIN", 1}});
             client.Switch("CCD_FRAME_TYPE", "FRAME_LIGHT");
             client.Numbers("CORVANE_DELAYS", {{"READING_DELAY", 2}});
             client.Text("CORVANE_PORT", "ADDRESS", "0x378");
             exposure(0.01);
             ASSERT_TRUE(readoutBegun(from)) << Said(from);
             ASSERT_TRUE(harness::WaitForHold(held)) << Said(from);
             client.Switch("CCD_ABORT_EXPOSURE", "ABORT");
         },
         "Exposure aborted", false},
        {"a new job during the draining readout",
         [&](size_t from) {
             client.Numbers("CCD_FRAME", {{"X", 300}, {"Y", 200}, {"WIDTH", 2}, {"HEIGHT", 2}});
             exposure(0.1);
             ASSERT_TRUE(client.WaitForEvent(from, [](const Event &e) {
                 return e.message.find("still finishing the aborted readout") != std::string::npos;
             })) << Said(from);
             harness::ReleaseHold(held);
             ASSERT_TRUE(client.WaitForEvent(from, [](const Event &e) {
                 return e.name == "CCD_EXPOSURE" && e.tag == "setNumberVector" && e.state == "Ok";
             }));
         },
         nullptr, false},
        {"a reconnection during a draining readout",
         [&](size_t from) {
             client.Numbers("CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", 768}, {"HEIGHT", 512}});
             exposure(0.01);
             ASSERT_TRUE(readoutBegun(from)) << Said(from);
             ASSERT_TRUE(harness::WaitForHold(held)) << Said(from);
             client.Switch("CONNECTION", "DISCONNECT");
             client.Switch("CONNECTION", "CONNECT");
         },
         "Connection refused: the camera is still finishing the readout it was told to abort", false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const size_t from = client.Count();
        step.act(from);
        if (step.last != nullptr) {
            ASSERT_TRUE(client.WaitForEvent(from, [&](const Event &e) {
                return e.message.find(step.last) != std::string::npos;
            })) << Said(from);
        }
        const size_t to = client.Barrier();
        std::vector<std::string> said;
        for (const Event &event : client.Events(from, to)) {
            if (!event.message.empty())
                said.push_back(event.message);
        }
        for (const std::string &message : said)
            ExpectWhole(message);
        if (step.last != nullptr) {
            ASSERT_FALSE(said.empty());
            EXPECT_NE(said.back().find(step.last), std::string::npos) << Said(from);
            if (step.one) {
                EXPECT_EQ(said.size(), 1u) << Said(from);
            }
        }
    }
    harness::ReleaseHold(held);
    if (HasFailure() || std::getenv("CORVANE_SHOW_MESSAGES") != nullptr)
        std::cout << "The driver said:\n" << Said(0);
}

// INDI sends numbers with 20 significant digits: the delays are whole
// numbers, so a client reads back what was typed (a reading delay as the
// whole count the camera is given), never 0.2000000000000000111.
TEST_F(Wire, DelaysReadBackAsWholeNumbers) {
    ASSERT_TRUE(Open("seed=7"));
    struct Case {
        Values sent;
        const char *emptying, *reading; // as the XML carries them
    };
    const Case cases[] = {
        {{{"EMPTYING_DELAY_MS", 50}, {"READING_DELAY", 3}}, "50", "3"},
        {{{"EMPTYING_DELAY_MS", 200}, {"READING_DELAY", 2.6}}, "200", "3"},
        {{{"EMPTYING_DELAY_MS", 1}, {"READING_DELAY", 2.5}}, "1", "2"},
    };
    for (const Case &c : cases) {
        const size_t from = client_->Count();
        client_->Numbers("CORVANE_DELAYS", c.sent);
        ASSERT_TRUE(client_->WaitForEvent(from, [](const Event &e) {
            return e.name == "CORVANE_DELAYS" && e.tag == "setNumberVector" && e.state == "Ok";
        }));
        for (const Event &event : client_->Events(from)) {
            if (event.name != "CORVANE_DELAYS" || event.tag != "setNumberVector")
                continue;
            for (const auto &[element, shown] :
                 {std::pair{"EMPTYING_DELAY_MS", c.emptying}, std::pair{"READING_DELAY", c.reading}}) {
                const std::regex value(std::string("name=\"") + element + "\">\\s*([^<\\s]*)\\s*<");
                std::smatch match;
                ASSERT_TRUE(std::regex_search(event.body, match, value)) << event.body;
                EXPECT_EQ(match[1].str(), shown) << event.body;
            }
        }
    }
}

// A driver installed without its plug-ins: the places tried come in a message
// of their own, and the last one says the connection was refused and why.
TEST_F(Wire, AConnectionWithoutItsPlugInEndsInItsReason) {
    corvane::testing::TempDir alone;
    const std::filesystem::path driver = alone.Path() / "bin" / "indi_corvane_ccd";
    std::filesystem::create_directories(driver.parent_path());
    std::filesystem::copy_file(DriverPath, driver);
    ASSERT_TRUE(Open("seed=7", driver.string()));
    EnableSimulation();
    const size_t from = client_->Count();
    client_->Switch("CONNECTION", "CONNECT");
    // With the package installed, the driver's last place, the folder the
    // build was configured for, holds the plug-in: it connects with that one.
    const std::filesystem::path installed =
        std::filesystem::path(CORVANE_PLUGIN_INSTALL_DIR) / "libcorvane-sim.so";
    if (std::filesystem::is_regular_file(installed)) {
        EXPECT_TRUE(client_->WaitForEvent(from, [&](const Event &e) {
            return e.message.find("Plug-in: " + installed.string()) != std::string::npos;
        })) << Said(from);
        return;
    }
    const char *refusal = "Connection refused: plug-in libcorvane-sim.so not found. Reinstall the package.";
    ASSERT_TRUE(client_->WaitForEvent(from, [&](const Event &e) {
        return e.message.find(refusal) != std::string::npos;
    })) << Said(from);
    std::vector<std::string> said;
    for (const Event &event : client_->Events(from, client_->Barrier())) {
        if (!event.message.empty())
            said.push_back(event.message);
    }
    for (const std::string &message : said)
        ExpectWhole(message);
    ASSERT_EQ(said.size(), 2u) << Said(from);
    EXPECT_NE(
        said[0].find("Plug-in libcorvane-sim.so not found; looked in " + (alone.Path() / "bin").string()),
        std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find(refusal), std::string::npos) << said[1];
}

} // namespace
} // namespace corvane::indi::test

// The Linux port backend's bindings, with its system calls stood in for: which
// way each PortOpen binds (claimed direct, ppdev, direct I/O or none), what a
// base change or a lost claim releases, which device every register access
// reaches, and that a readout's register accesses do not depend on the
// binding. The expected calls are written out by hand.
#include "built_programs.h"
#include "link/exposure.h"
#include "link/port_seam.h"
#include "link/readout.h"
#include "system_stand_in.h"
#include "temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace system = corvane::test::linux_system;
using Calls = std::vector<std::string>;
using system::Device;

// Two ports as a PC lists them: parport0 on the mainboard at 0x378 and
// parport1 at 0x278. Each answers its own status byte; direct I/O answers 0x87.
constexpr Device Port0{0, 0x378, false, false, false, false, 0x41};
constexpr Device Port1{1, 0x278, false, false, false, false, 0x42};

Device With(Device device, bool Device::*refusal) {
    device.*refusal = true;
    return device;
}

// One access to each register as the link makes them: data and control
// written, status read.
void Touch(uint16_t base) {
    PortWrite(0x55, base);
    PortWrite(0x0C, static_cast<uint16_t>(base + 2));
    PortRead(static_cast<uint16_t>(base + 1));
}

// What Touch makes of each binding.
Calls ByPpdev(int number, const char *status) {
    const std::string name = "parport" + std::to_string(number);
    return {"PPWDATA " + name + " <- 0x55", "PPWCONTROL " + name + " <- 0x0C",
            "PPRSTATUS " + name + " -> " + status};
}
Calls Claim(int number) {
    const std::string name = "parport" + std::to_string(number);
    return {"open " + name, "PPEXCL " + name, "PPCLAIM " + name};
}
Calls Release(int number) {
    const std::string name = "parport" + std::to_string(number);
    return {"PPRELEASE " + name, "close " + name};
}
// The check of a held claim at a PortOpen of the same base: the driver's copy
// of the control register, idle since the claim.
Calls Check(int number) {
    return {"PPRCONTROL parport" + std::to_string(number) + " -> 0x0C"};
}

std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}
// Direct I/O asked for the three registers of base.
Calls Permit(uint16_t base, bool granted) {
    return {"ioperm " + Hex(base) + " 3 on" + (granted ? "" : " refused")};
}
// What Touch(base) makes of direct I/O; inb answers 0x87.
Calls ByDirect(uint16_t base) {
    return {"outb " + Hex(base) + " <- 0x55", "outb " + Hex(base + 2u) + " <- 0x0C",
            "inb " + Hex(base + 1u) + " -> 0x87"};
}

Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string Show(const Calls &calls) {
    std::string text;
    for (const std::string &call : calls)
        text += "  " + call + "\n";
    return text;
}

class LinuxPort : public ::testing::Test {
  protected:
    void SetUp() override {
        // A base that is no port leaves the backend unbound, whatever an
        // earlier case left bound; then the stand-ins start afresh.
        PortOpen(0);
        system::Reset(dir_.Path().string());
    }
    void TearDown() override { PortOpen(0); }

    static void Give(std::initializer_list<Device> devices, bool directIo) {
        for (const Device &device : devices)
            system::AddDevice(device);
        system::GrantDirectIo(directIo);
    }

    corvane::testing::TempDir dir_;
};

struct OpenCase {
    const char *what;
    std::initializer_list<Device> devices;
    bool directIo;
    uint16_t base;
    bool answer;
    Calls calls;  // of the open, then of Touch(base)
    bool claimed; // a device stays claimed afterwards
};

TEST_F(LinuxPort, OpenFromUnbound) {
    const Device card{5, 0xE800, false, false, false, false, 0x45};
    const OpenCase cases[] = {
        {"ppdev at the base, direct I/O refused after the claim",
         {Port0},
         false,
         0x378,
         true,
         Join({Claim(0), Permit(0x378, false), ByPpdev(0, "0x41")}),
         true},
        {"ppdev at both bases",
         {Port0, Port1},
         false,
         0x278,
         true,
         Join({Claim(1), Permit(0x278, false), ByPpdev(1, "0x42")}),
         true},
        {"PCIe card by ppdev",
         {Port0, card},
         false,
         0xE800,
         true,
         Join({Claim(5), Permit(0xE800, false), ByPpdev(5, "0x45")}),
         true},
        {"ppdev and direct I/O at the base: claimed, accessed directly",
         {Port0},
         true,
         0x378,
         true,
         Join({Claim(0), Permit(0x378, true), ByDirect(0x378)}),
         true},
        {"PCIe card claimed, accessed directly",
         {Port0, card},
         true,
         0xE800,
         true,
         Join({Claim(5), Permit(0xE800, true), ByDirect(0xE800)}),
         true},
        {"ppdev elsewhere, direct I/O granted",
         {Port1},
         true,
         0x378,
         true,
         Join({Permit(0x378, true), ByDirect(0x378)}),
         false},
        {"ppdev elsewhere, direct I/O refused", {Port1}, false, 0x378, false, Permit(0x378, false), false},
        {"no ppdev, direct I/O granted",
         {},
         true,
         0x278,
         true,
         Join({Permit(0x278, true), ByDirect(0x278)}),
         false},
        {"neither", {}, false, 0x378, false, Permit(0x378, false), false},
        {"device not ours to open, direct I/O granted",
         {With(Port0, &Device::openRefused)},
         true,
         0x378,
         true,
         Join({{"open parport0 refused"}, Permit(0x378, true), ByDirect(0x378)}),
         false},
        {"port held by another driver, direct I/O refused",
         {With(Port0, &Device::exclusiveRefused)},
         false,
         0x378,
         false,
         {"open parport0", "PPEXCL parport0 refused", "close parport0", "ioperm 0x378 3 on refused"},
         false},
        {"port held by another driver, direct I/O granted",
         {With(Port0, &Device::exclusiveRefused)},
         true,
         0x378,
         true,
         Join({{"open parport0", "PPEXCL parport0 refused", "close parport0"},
               Permit(0x378, true),
               ByDirect(0x378)}),
         false},
        {"claim refused, direct I/O granted",
         {With(Port0, &Device::claimRefused)},
         true,
         0x378,
         true,
         {"open parport0", "PPEXCL parport0", "PPCLAIM parport0 refused", "close parport0",
          "ioperm 0x378 3 on", "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C", "inb 0x379 -> 0x87"},
         false},
        {"claim refused, direct I/O refused",
         {With(Port0, &Device::claimRefused)},
         false,
         0x378,
         false,
         {"open parport0", "PPEXCL parport0", "PPCLAIM parport0 refused", "close parport0",
          "ioperm 0x378 3 on refused"},
         false},
        {"base 0", {Port0}, true, 0, false, {}, false},
        {"the system board's keyboard controller", {}, true, 0x60, false, {}, false},
        {"the last port below 0x100", {}, true, 0xFD, false, {}, false},
        {"the first base at 0x100",
         {},
         true,
         0x100,
         true,
         Join({Permit(0x100, true), ByDirect(0x100)}),
         false},
        {"registers past 0xFFFF", {}, true, 0xFFFE, false, {}, false},
    };
    for (const OpenCase &c : cases) {
        SetUp();
        Give(c.devices, c.directIo);
        EXPECT_EQ(PortOpen(c.base), c.answer) << c.what;
        Touch(c.base);
        const Calls calls = system::Take();
        EXPECT_EQ(calls, c.calls) << c.what << ", calls made:\n" << Show(calls);
        EXPECT_EQ(system::OpenDescriptors(), c.claimed ? 1 : 0) << c.what;
    }
}

struct ChangeCase {
    const char *what;
    std::initializer_list<Device> devices;
    bool directIo;
    uint16_t from;
    bool directIoThen; // direct I/O after the first open
    uint16_t to;
    bool answer;
    Calls calls;                 // of the second open, then of Touch(to) and Touch(from)
    bool claimed;                // a device stays claimed afterwards
    void (*between)() = nullptr; // what else happens between the opens
};

void LoseClaim() {
    system::Set(0, &Device::registersFail, true);
}
void LoseDevice() {
    system::Set(0, &Device::registersFail, true);
    system::Set(0, &Device::openRefused, true);
}

// The old binding is let go before the new base is tried, and afterwards only
// the new base's device is reached. On the same base a claim is kept while it
// holds.
TEST_F(LinuxPort, BaseChanges) {
    const ChangeCase cases[] = {
        {"ppdev to ppdev",
         {Port0, Port1},
         false,
         0x378,
         false,
         0x278,
         true,
         Join({Release(0), Claim(1), Permit(0x278, false), ByPpdev(1, "0x42")}),
         true},
        {"ppdev to direct I/O",
         {Port0},
         false,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0), Permit(0x278, true), ByDirect(0x278)}),
         false},
        {"ppdev to claimed direct",
         {Port0, Port1},
         false,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0), Claim(1), Permit(0x278, true), ByDirect(0x278)}),
         true},
        {"ppdev to neither",
         {Port0},
         false,
         0x378,
         false,
         0x278,
         false,
         Join({Release(0), Permit(0x278, false)}),
         false},
        {"ppdev to base 0", {Port0}, false, 0x378, false, 0, false, Release(0), false},
        {"direct I/O to ppdev",
         {Port1},
         true,
         0x378,
         false,
         0x278,
         true,
         Join({Claim(1), Permit(0x278, false), ByPpdev(1, "0x42")}),
         true},
        {"direct I/O to claimed direct",
         {Port1},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Claim(1), Permit(0x278, true), ByDirect(0x278)}),
         true},
        {"direct I/O to direct I/O",
         {},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Permit(0x278, true), ByDirect(0x278)}),
         false},
        {"direct I/O to neither", {}, true, 0x378, false, 0x278, false, Permit(0x278, false), false},
        {"claimed direct to claimed direct",
         {Port0, Port1},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0), Claim(1), Permit(0x278, true), ByDirect(0x278)}),
         true},
        {"claimed direct to ppdev",
         {Port0, Port1},
         true,
         0x378,
         false,
         0x278,
         true,
         Join({Release(0), Claim(1), Permit(0x278, false), ByPpdev(1, "0x42")}),
         true},
        {"claimed direct to direct I/O",
         {Port0},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0), Permit(0x278, true), ByDirect(0x278)}),
         false},
        {"claimed direct to a port held by another driver: direct I/O alone",
         {Port0, With(Port1, &Device::exclusiveRefused)},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0),
               {"open parport1", "PPEXCL parport1 refused", "close parport1"},
               Permit(0x278, true),
               ByDirect(0x278)}),
         false},
        {"claimed direct to a claim refused, direct I/O refused",
         {Port0, With(Port1, &Device::claimRefused)},
         true,
         0x378,
         false,
         0x278,
         false,
         Join({Release(0),
               {"open parport1", "PPEXCL parport1", "PPCLAIM parport1 refused", "close parport1"},
               Permit(0x278, false)}),
         false},
        {"claimed direct to neither",
         {Port0},
         true,
         0x378,
         false,
         0x278,
         false,
         Join({Release(0), Permit(0x278, false)}),
         false},
        {"claimed direct to base 0", {Port0}, true, 0x378, true, 0, false, Release(0), false},
        {"ppdev, same base again",
         {Port0},
         false,
         0x378,
         false,
         0x378,
         true,
         Join({ByPpdev(0, "0x41"), ByPpdev(0, "0x41")}),
         true},
        {"direct I/O, same base again: asked again for the calling thread",
         {},
         true,
         0x378,
         true,
         0x378,
         true,
         Join({Permit(0x378, true), ByDirect(0x378), ByDirect(0x378)}),
         false},
        {"claimed direct, same base again: the claim checked, direct I/O asked again for the calling thread",
         {Port0},
         true,
         0x378,
         true,
         0x378,
         true,
         Join({Check(0), Permit(0x378, true), ByDirect(0x378), ByDirect(0x378)}),
         true},
        {"claimed direct, same base again, direct I/O refused to this thread: ppdev on the claim kept",
         {Port0},
         true,
         0x378,
         false,
         0x378,
         true,
         Join({Check(0), Permit(0x378, false), ByPpdev(0, "0x41"), ByPpdev(0, "0x41")}),
         true},
        {"claimed direct, the claim lost: let go and claimed anew",
         {Port0},
         true,
         0x378,
         true,
         0x378,
         true,
         Join({{"PPRCONTROL parport0 failed"},
               Release(0),
               Claim(0),
               Permit(0x378, true),
               ByDirect(0x378),
               ByDirect(0x378)}),
         true,
         LoseClaim},
        {"claimed direct, the device gone: direct I/O alone",
         {Port0},
         true,
         0x378,
         true,
         0x378,
         true,
         Join({{"PPRCONTROL parport0 failed"},
               Release(0),
               {"open parport0 refused"},
               Permit(0x378, true),
               ByDirect(0x378),
               ByDirect(0x378)}),
         false,
         LoseDevice},
        {"claimed direct, the device gone, direct I/O refused: unbound",
         {Port0},
         true,
         0x378,
         false,
         0x378,
         false,
         Join({{"PPRCONTROL parport0 failed"}, Release(0), {"open parport0 refused"}, Permit(0x378, false)}),
         false,
         LoseDevice},
    };
    for (const ChangeCase &c : cases) {
        SetUp();
        Give(c.devices, c.directIo);
        ASSERT_TRUE(PortOpen(c.from)) << c.what;
        system::Take();
        system::GrantDirectIo(c.directIoThen);
        if (c.between != nullptr)
            c.between();
        EXPECT_EQ(PortOpen(c.to), c.answer) << c.what;
        Touch(c.to);
        Touch(c.from);
        const Calls calls = system::Take();
        EXPECT_EQ(calls, c.calls) << c.what << ", calls made:\n" << Show(calls);
        EXPECT_EQ(system::OpenDescriptors(), c.claimed ? 1 : 0) << c.what;
    }
}

// A change that found nothing released the old claim; going back claims it anew.
TEST_F(LinuxPort, BackToTheFirstPortAfterAFailedChange) {
    Give({Port0}, false);
    ASSERT_TRUE(PortOpen(0x378));
    EXPECT_FALSE(PortOpen(0x278));
    system::Take();
    EXPECT_TRUE(PortOpen(0x378));
    Touch(0x378);
    EXPECT_EQ(system::Take(), Join({Claim(0), Permit(0x378, false), ByPpdev(0, "0x41")}));
}

// A register ioctl that fails lets the claim go: later accesses reach nothing
// and read as floating lines, and the next PortOpen claims the port anew.
TEST_F(LinuxPort, FailedRegisterIoctlUnbinds) {
    const struct {
        const char *what;
        void (*access)();
        Calls calls;
    } cases[] = {
        {"data write", [] { PortWrite(0x55, 0x378); }, {"PPWDATA parport0 failed"}},
        {"control write", [] { PortWrite(0x0C, 0x37A); }, {"PPWCONTROL parport0 failed"}},
        {"status read", [] { EXPECT_EQ(PortRead(0x379), 0xFF); }, {"PPRSTATUS parport0 failed"}},
    };
    for (const auto &c : cases) {
        SetUp();
        Give({Port0}, false);
        ASSERT_TRUE(PortOpen(0x378)) << c.what;
        system::Take();
        system::Set(0, &Device::registersFail, true);
        c.access();
        Touch(0x378);
        EXPECT_EQ(PortRead(0x379), 0xFF) << c.what;
        Calls calls = system::Take();
        EXPECT_EQ(calls, Join({c.calls, Release(0)})) << c.what << ", calls made:\n" << Show(calls);
        EXPECT_EQ(system::OpenDescriptors(), 0) << c.what;

        system::Set(0, &Device::registersFail, false);
        EXPECT_TRUE(PortOpen(0x378)) << c.what;
        Touch(0x378);
        calls = system::Take();
        EXPECT_EQ(calls, Join({Claim(0), Permit(0x378, false), ByPpdev(0, "0x41")}))
            << c.what << ", calls made:\n"
            << Show(calls);
    }
}

// Only the three registers of the bound base are reached, and each only the way
// the link uses it; anything else is dropped and reads as floating lines.
TEST_F(LinuxPort, AccessesOutsideTheRegistersReachNothing) {
    const struct {
        const char *what;
        std::initializer_list<Device> devices;
        bool directIo;
    } bindings[] = {{"ppdev", {Port0}, false}, {"direct I/O", {}, true}, {"claimed direct", {Port0}, true}};
    for (const auto &binding : bindings) {
        SetUp();
        Give(binding.devices, binding.directIo);
        ASSERT_TRUE(PortOpen(0x378)) << binding.what;
        system::Take();
        for (const uint16_t address : {uint16_t{0x377}, uint16_t{0x37B}, uint16_t{0x278}, uint16_t{0x778}}) {
            PortWrite(0x55, address);
            EXPECT_EQ(PortRead(address), 0xFF) << binding.what << " " << address;
        }
        EXPECT_EQ(system::Take(), Calls{}) << binding.what;
    }
    // On ppdev the status register is read only and the data and control
    // registers are written only.
    SetUp();
    Give({Port0}, false);
    ASSERT_TRUE(PortOpen(0x378));
    system::Take();
    PortWrite(0x55, 0x379);
    EXPECT_EQ(PortRead(0x378), 0xFF);
    EXPECT_EQ(PortRead(0x37A), 0xFF);
    EXPECT_EQ(system::Take(), Calls{});
}

// The register accesses among calls, written alike for every binding
// ("control <- 0x04", "status -> 0xC0"); the calls that reach no register go
// to others.
Calls Accesses(const Calls &calls, uint16_t base, Calls &others) {
    static const char *const registers[] = {"data", "status", "control"};
    Calls accesses;
    for (const std::string &call : calls) {
        const std::string arrow = call.find(" <- ") != std::string::npos ? " <- " : " -> ";
        const std::size_t at = call.find(arrow);
        std::string where;
        if (call.rfind("PPWDATA ", 0) == 0)
            where = "data";
        else if (call.rfind("PPWCONTROL ", 0) == 0)
            where = "control";
        else if (call.rfind("PPRSTATUS ", 0) == 0)
            where = "status";
        else if (call.rfind("outb ", 0) == 0 || call.rfind("inb ", 0) == 0) {
            const unsigned long address = std::strtoul(call.c_str() + call.find(' ') + 1, nullptr, 16);
            where = address >= base && address - base < 3 ? registers[address - base] : "elsewhere";
        }
        if (where.empty() || at == std::string::npos)
            others.push_back(call);
        else
            accesses.push_back(where + call.substr(at));
    }
    return accesses;
}

// The same exposure start and readout on each binding, of a camera whose
// status answers from its control register however that was written: the
// register accesses are the same, in the same order, and between the accesses
// the claimed-direct and direct bindings make no system call at all.
TEST_F(LinuxPort, AnExposureAndItsReadoutMakeTheSameAccessesOnEveryBinding) {
    const struct {
        const char *what;
        std::initializer_list<Device> devices;
        bool directIo;
        Calls reopen; // of one PortOpen of the bound base
    } bindings[] = {
        {"ppdev", {Port0}, false, {}},
        {"direct I/O", {}, true, Permit(0x378, true)},
        {"claimed direct", {Port0}, true, Join({Check(0), Permit(0x378, true)})},
    };
    constexpr int32_t Width = 3;
    constexpr int32_t Height = 2;
    constexpr uint32_t Settle = 2;
    const corvane::link::ExposureRequest exposure{0x378, {1, 1, Width, Height, 1}, 0.01, 0.0};
    Calls first;
    std::array<std::array<uint16_t, Width>, Height> firstImage{};
    for (const auto &binding : bindings) {
        SetUp();
        Give(binding.devices, binding.directIo);
        system::AttachCamera(0x378);
        ASSERT_TRUE(PortOpen(0x378)) << binding.what;
        system::Take();
        const auto before = system::Count();

        int stamps = 0;
        const corvane::link::StampHook stamp{[](void *count) { ++*static_cast<int *>(count); }, &stamps};
        const auto start = corvane::link::StartPose(exposure, stamp);
        EXPECT_EQ(start.result, corvane::link::StartResult::Started) << binding.what;
        std::array<std::array<uint16_t, Width>, Height> image{};
        uint16_t *rows[Height] = {image[0].data(), image[1].data()};
        const auto outcome = corvane::link::ReadImage(
            {0x378, Width, Height, Settle, false, start.frameAcceptedMs}, rows, stamp);
        EXPECT_EQ(outcome.result, corvane::link::ReadoutResult::Complete) << binding.what;
        EXPECT_EQ(outcome.rowsCompleted, Height) << binding.what;
        EXPECT_EQ(stamps, 2) << binding.what;

        Calls others;
        const Calls accesses = Accesses(system::Take(), 0x378, others);
        EXPECT_EQ(others, Join({binding.reopen, binding.reopen})) << binding.what << ", other calls:\n"
                                                                  << Show(others);
        const auto after = system::Count();
        EXPECT_EQ(after.registerAccesses - before.registerAccesses, accesses.size()) << binding.what;
        const uint64_t perAccess = binding.directIo ? 0 : 1;
        EXPECT_EQ(after.systemCalls - before.systemCalls, others.size() + perAccess * accesses.size())
            << binding.what;
        if (first.empty()) {
            first = accesses;
            firstImage = image;
            // The attention byte went out on the data lines, and every pixel
            // was taken.
            EXPECT_EQ(std::count(first.begin(), first.end(), "data <- 0x81"), 1);
            const auto pixelWrites = std::count(first.begin(), first.end(), "control <- 0x0E");
            EXPECT_EQ(pixelWrites, Width * Height);
        } else {
            EXPECT_EQ(accesses, first) << binding.what << ", accesses made:\n" << Show(accesses);
            EXPECT_EQ(image, firstImage) << binding.what;
        }
    }
}

// Unloading the backend lets a claim go, so that loading it again can claim the
// port anew; the backend is loaded here as a module of its own.
TEST_F(LinuxPort, UnloadingReleasesTheClaim) {
    const struct {
        const char *what;
        std::initializer_list<Device> devices;
        bool directIo;
        Calls calls; // of the unloading
    } bindings[] = {
        {"ppdev", {Port0}, false, Release(0)},
        {"claimed direct", {Port0}, true, Release(0)},
        {"direct I/O", {}, true, {}},
    };
    for (const auto &binding : bindings) {
        SetUp();
        Give(binding.devices, binding.directIo);
        void *module =
            dlopen(corvane::harness::BuiltProgram(CORVANE_LINUX_PORT_MODULE).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        const auto open = reinterpret_cast<bool (*)(uint16_t)>(dlsym(module, "PortOpen"));
        ASSERT_NE(open, nullptr) << dlerror();
        EXPECT_TRUE(open(0x378)) << binding.what;
        system::Take();
        dlclose(module);
        EXPECT_EQ(system::Take(), binding.calls) << binding.what;
        EXPECT_EQ(system::OpenDescriptors(), 0) << binding.what;
    }
}

} // namespace

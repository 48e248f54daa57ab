// The Linux port backend's bindings, with its system calls stood in for: which
// way each PortOpen binds (ppdev, direct I/O or none), what a base change
// releases, and which device every register access reaches. The expected
// calls are written out by hand.
#include "link/port_seam.h"
#include "system_stand_in.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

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
    Calls calls; // of the open, then of Touch(base)
};

TEST_F(LinuxPort, OpenFromUnbound) {
    const OpenCase cases[] = {
        {"ppdev at the base", {Port0}, false, 0x378, true, Join({Claim(0), ByPpdev(0, "0x41")})},
        {"ppdev at both bases", {Port0, Port1}, true, 0x278, true, Join({Claim(1), ByPpdev(1, "0x42")})},
        {"PCIe card by ppdev",
         {Port0, {5, 0xE800, false, false, false, false, 0x45}},
         false,
         0xE800,
         true,
         Join({Claim(5), ByPpdev(5, "0x45")})},
        {"ppdev elsewhere, direct I/O granted",
         {Port1},
         true,
         0x378,
         true,
         {"ioperm 0x378 3 on", "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C", "inb 0x379 -> 0x87"}},
        {"ppdev elsewhere, direct I/O refused", {Port1}, false, 0x378, false, {"ioperm 0x378 3 on refused"}},
        {"no ppdev, direct I/O granted",
         {},
         true,
         0x278,
         true,
         {"ioperm 0x278 3 on", "outb 0x278 <- 0x55", "outb 0x27A <- 0x0C", "inb 0x279 -> 0x87"}},
        {"neither", {}, false, 0x378, false, {"ioperm 0x378 3 on refused"}},
        {"device not ours to open, direct I/O granted",
         {With(Port0, &Device::openRefused)},
         true,
         0x378,
         true,
         {"open parport0 refused", "ioperm 0x378 3 on", "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C",
          "inb 0x379 -> 0x87"}},
        {"port held by another driver, direct I/O refused",
         {With(Port0, &Device::exclusiveRefused)},
         false,
         0x378,
         false,
         {"open parport0", "PPEXCL parport0 refused", "close parport0", "ioperm 0x378 3 on refused"}},
        {"claim refused, direct I/O granted",
         {With(Port0, &Device::claimRefused)},
         true,
         0x378,
         true,
         {"open parport0", "PPEXCL parport0", "PPCLAIM parport0 refused", "close parport0",
          "ioperm 0x378 3 on", "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C", "inb 0x379 -> 0x87"}},
        {"claim refused, direct I/O refused",
         {With(Port0, &Device::claimRefused)},
         false,
         0x378,
         false,
         {"open parport0", "PPEXCL parport0", "PPCLAIM parport0 refused", "close parport0",
          "ioperm 0x378 3 on refused"}},
        {"base 0", {Port0}, true, 0, false, {}},
        {"registers past 0xFFFF", {}, true, 0xFFFE, false, {}},
    };
    for (const OpenCase &c : cases) {
        SetUp();
        Give(c.devices, c.directIo);
        EXPECT_EQ(PortOpen(c.base), c.answer) << c.what;
        Touch(c.base);
        const Calls calls = system::Take();
        EXPECT_EQ(calls, c.calls) << c.what << ", calls made:\n" << Show(calls);
        const bool byPpdev = !c.calls.empty() && c.calls.back().rfind("PPRSTATUS", 0) == 0;
        EXPECT_EQ(system::OpenDescriptors(), byPpdev ? 1 : 0) << c.what;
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
    Calls calls; // of the second open, then of Touch(to) and Touch(from)
};

// The old binding is let go before the new base is tried, and afterwards only
// the new base's device is reached.
TEST_F(LinuxPort, BaseChanges) {
    const Calls directTo278{"outb 0x278 <- 0x55", "outb 0x27A <- 0x0C", "inb 0x279 -> 0x87"};
    const ChangeCase cases[] = {
        {"ppdev to ppdev",
         {Port0, Port1},
         false,
         0x378,
         false,
         0x278,
         true,
         Join({Release(0), Claim(1), ByPpdev(1, "0x42")})},
        {"ppdev to direct I/O",
         {Port0},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Release(0), {"ioperm 0x278 3 on"}, directTo278})},
        {"ppdev to neither",
         {Port0},
         false,
         0x378,
         false,
         0x278,
         false,
         Join({Release(0), {"ioperm 0x278 3 on refused"}})},
        {"ppdev to base 0", {Port0}, false, 0x378, false, 0, false, Release(0)},
        {"direct I/O to ppdev",
         {Port1},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({Claim(1), ByPpdev(1, "0x42")})},
        {"direct I/O to direct I/O",
         {},
         true,
         0x378,
         true,
         0x278,
         true,
         Join({{"ioperm 0x278 3 on"}, directTo278})},
        {"direct I/O to neither", {}, true, 0x378, false, 0x278, false, {"ioperm 0x278 3 on refused"}},
        {"ppdev, same base again",
         {Port0},
         false,
         0x378,
         false,
         0x378,
         true,
         Join({ByPpdev(0, "0x41"), ByPpdev(0, "0x41")})},
        {"direct I/O, same base again: asked again for the calling thread",
         {},
         true,
         0x378,
         true,
         0x378,
         true,
         {"ioperm 0x378 3 on", "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C", "inb 0x379 -> 0x87",
          "outb 0x378 <- 0x55", "outb 0x37A <- 0x0C", "inb 0x379 -> 0x87"}},
    };
    for (const ChangeCase &c : cases) {
        SetUp();
        Give(c.devices, c.directIo);
        ASSERT_TRUE(PortOpen(c.from)) << c.what;
        system::Take();
        system::GrantDirectIo(c.directIoThen);
        EXPECT_EQ(PortOpen(c.to), c.answer) << c.what;
        Touch(c.to);
        Touch(c.from);
        const Calls calls = system::Take();
        EXPECT_EQ(calls, c.calls) << c.what << ", calls made:\n" << Show(calls);
        const bool byPpdev = c.answer && !c.calls.empty() && c.calls.back().rfind("PPRSTATUS", 0) == 0;
        EXPECT_EQ(system::OpenDescriptors(), byPpdev ? 1 : 0) << c.what;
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
    EXPECT_EQ(system::Take(), Join({Claim(0), ByPpdev(0, "0x41")}));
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
        system::SetRegistersFail(0, true);
        c.access();
        Touch(0x378);
        EXPECT_EQ(PortRead(0x379), 0xFF) << c.what;
        Calls calls = system::Take();
        EXPECT_EQ(calls, Join({c.calls, Release(0)})) << c.what << ", calls made:\n" << Show(calls);
        EXPECT_EQ(system::OpenDescriptors(), 0) << c.what;

        system::SetRegistersFail(0, false);
        EXPECT_TRUE(PortOpen(0x378)) << c.what;
        Touch(0x378);
        calls = system::Take();
        EXPECT_EQ(calls, Join({Claim(0), ByPpdev(0, "0x41")})) << c.what << ", calls made:\n" << Show(calls);
    }
}

// Only the three registers of the bound base are reached, and each only the way
// the link uses it; anything else is dropped and reads as floating lines.
TEST_F(LinuxPort, AccessesOutsideTheRegistersReachNothing) {
    const struct {
        const char *what;
        std::initializer_list<Device> devices;
        bool directIo;
    } bindings[] = {{"ppdev", {Port0}, false}, {"direct I/O", {}, true}};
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

} // namespace

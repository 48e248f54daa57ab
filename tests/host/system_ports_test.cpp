// The parallel ports a system lists under /proc, read from a tree of the test's own.
#include "host/system/system_ports.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::host {
namespace {

class FakeSystem : public ::testing::Test {
  protected:
    // A parportN with its base-addr text, and (when device is set) its /dev node as a file.
    void AddPort(int number, const std::string &baseAddr, bool device, mode_t mode = 0660) {
        const std::filesystem::path port = proc_ / "sys/dev/parport" / ("parport" + std::to_string(number));
        std::filesystem::create_directories(port);
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the listing reads it.
        std::ofstream(port / "base-addr") << baseAddr;
        if (device) {
            const std::string node = dev_ / ("parport" + std::to_string(number));
            std::ofstream{node};
            // Set explicitly because the umask takes bits away from the mode a newly created file
            // gets.
            chmod(node.c_str(), mode);
        }
    }

    // Declared before proc_ and dev_, whose initialisers use its path; members are initialised in
    // order of declaration.
    testing::TempDir root_;
    std::filesystem::path proc_ = root_.Path() / "proc";
    std::filesystem::path dev_ = root_.Path() / "dev";
    void SetUp() override {
        std::filesystem::create_directories(proc_);
        std::filesystem::create_directories(dev_);
    }
};

TEST_F(FakeSystem, PortsInNumberOrderWithTheirBaseAndDevice) {
    // Port 10 is added first, and as text "parport10" sorts before "parport2", so only an order by
    // number puts it last.
    AddPort(10, "59392\t59400\n", true); // a PCIe card at 0xE800
    AddPort(0, "888\t1912\n", true);
    AddPort(1, "632\n", false);
    AddPort(2, "garbage", true);
    std::filesystem::create_directories(proc_ / "sys/dev/parport/default"); // the kernel's own entry
    const std::vector<SystemPort> ports = ListParallelPorts(proc_, dev_);
    // Four, not five: the "default" directory is no port, while port 2 with its unreadable base is
    // still listed, only without a base.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].number, 0);
    // The file holds decimal text and the first number is the base: 888 is 0x378, and the 1912
    // after the tab is not reported.
    EXPECT_EQ(ports[0].base, 0x378);
    EXPECT_EQ(ports[0].device, (dev_ / "parport0").string());
    EXPECT_TRUE(ports[0].mayOpen);
    EXPECT_TRUE(ports[0].why.empty());
    EXPECT_EQ(ports[1].base, 0x278);
    EXPECT_FALSE(ports[1].mayOpen);
    EXPECT_NE(ports[1].why.find("there is no " + (dev_ / "parport1").string()), std::string::npos)
        << ports[1].why;
    EXPECT_FALSE(ports[2].base);
    EXPECT_EQ(ports[3].number, 10);
    EXPECT_EQ(ports[3].base, 0xE800);
}

TEST_F(FakeSystem, NoListingIsNoPort) {
    EXPECT_TRUE(ListParallelPorts(root_.Path() / "nowhere", dev_).empty());
}

TEST_F(FakeSystem, DeviceThisUserMayNotOpen) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may open any device";
    AddPort(0, "888", true, 0600);
    // Leaves the owner read permission alone, so being able to read the device is not enough for
    // mayOpen.
    chmod((dev_ / "parport0").c_str(), 0400);
    const std::vector<SystemPort> ports = ListParallelPorts(proc_, dev_);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_FALSE(ports[0].mayOpen);
    EXPECT_NE(ports[0].why.find("this user may not open"), std::string::npos) << ports[0].why;
    EXPECT_NE(ports[0].why.find("lp"), std::string::npos) << ports[0].why;
}

} // namespace
} // namespace corvane::host

// Which /dev/parportN drives a port base, read from a fake /proc tree laid out
// the way the kernel lays out /proc/sys/dev/parport.
#include "parport_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each case builds a throwaway tree in which a port is a folder holding a base-addr file, then
// looks up a base in it. Find folds the lookup's bool and its filled buffer into one string, empty
// when no device was found. The tree is made anew before each case and removed after it.
class ParportMap : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("corvane-parport-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The seed can repeat between runs, so a tree left by an interrupted run is cleared first;
        // its old ports could otherwise match.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void AddPort(const std::string &entry, const std::string &baseAddr) {
        fs::create_directories(root_ / entry);
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // lookup reads it.
        std::ofstream(root_ / entry / "base-addr") << baseAddr;
    }

    std::string Find(uint16_t base) {
        char device[64] = {};
        if (!corvane::backend::FindParportDevice(base, root_.c_str(), "/dev", device, sizeof device))
            return "";
        return device;
    }

    fs::path root_;
};

TEST_F(ParportMap, MatchesTheDecimalBaseAddress) {
    AddPort("parport0", "888\t1912\n");    // 0x378, and its ECP registers at 0x778
    AddPort("parport1", "632\t1656\n");    // 0x278
    AddPort("parport2", "59392\t59400\n"); // a PCIe card at 0xE800
    EXPECT_EQ(Find(0x378), "/dev/parport0");
    EXPECT_EQ(Find(0x278), "/dev/parport1");
    EXPECT_EQ(Find(0xE800), "/dev/parport2");
    // 0x3BC is 956, which none of the three ports lists.
    EXPECT_EQ(Find(0x3BC), "");
}

TEST_F(ParportMap, IgnoresWhatIsNotAPort) {
    fs::create_directories(root_ / "default"); // the kernel's settings folder
    std::ofstream(root_ / "default" / "base-addr") << "888\n";
    // The address matches 0x378, so only the name without a number can rule this folder out.
    AddPort("parportx", "888\n");
    AddPort("parport3", "garbage\n");
    AddPort("parport4", "");
    fs::create_directories(root_ / "parport5"); // no base-addr file
    EXPECT_EQ(Find(0x378), "");
}

TEST_F(ParportMap, NoParportSupportAtAll) {
    char device[64] = {};
    EXPECT_FALSE(corvane::backend::FindParportDevice(0x378, (root_ / "missing").c_str(), "/dev", device,
                                                     sizeof device));
}

TEST_F(ParportMap, DevicePathMustFit) {
    AddPort("parport12", "888\n");
    // The base matches, so only the length can fail: "/dev/long/path/parport12" takes 24
    // characters and a terminator, against 16 bytes here.
    char device[16] = {};
    EXPECT_FALSE(
        corvane::backend::FindParportDevice(0x378, root_.c_str(), "/dev/long/path", device, sizeof device));
}

} // namespace

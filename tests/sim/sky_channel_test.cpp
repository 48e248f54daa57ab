// The host's writer of the side channel against the camera's reader: what a
// host writes is what the virtual camera reads.
#include "host/simulation/sky_channel.h"

#include "sky_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using corvane::host::SkyChannel;
using corvane::host::SkyFrame;
using corvane::host::SkyFrameType;
using corvane::host::SkyStatePath;
using corvane::sim::FrameType;

// A scratch directory that lives as long as the object. The destructor also runs when a failed
// ASSERT returns early from the test, so nothing is left behind.
class Folder {
  public:
    // The process id keeps test programs running side by side apart. Two Folders alive in one
    // process would share the directory, and the first destroyed would delete the other's files.
    Folder()
        : path_(std::filesystem::temp_directory_path() /
                ("corvane-sky-channel-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path &Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Gives the whole file as text, or an empty string if it cannot be opened.
std::string Read(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SkyChannel, WhatTheHostWritesTheCameraReads) {
    struct Case {
        const char *name;
        SkyFrame frame;
    };
    // The frames start with nothing set, and each case fills in only what its host would know. The
    // order matters: the last case has no type and follows one that has, which the check after the
    // loop relies on.
    std::vector<Case> cases(6);
    cases[0].name = "a light of date";
    cases[0].frame.raDeg = 83.8221;
    cases[0].frame.decDeg = -5.3911;
    cases[0].frame.jnow = true;
    cases[0].frame.focalLengthMm = 300.0;
    cases[0].frame.apertureMm = 60.0;
    cases[0].frame.rotationDeg = 12.5;
    cases[0].frame.focusPosition = 50120.0;
    cases[0].frame.type = SkyFrameType::Light;
    cases[1].name = "a J2000 pointing alone";
    // Needs more than six significant digits: a stream's default precision would write this as
    // 360.
    cases[1].frame.raDeg = 359.99999;
    cases[1].frame.decDeg = -89.5;
    cases[2].name = "a dark";
    cases[2].frame.type = SkyFrameType::Dark;
    cases[3].name = "a bias";
    cases[3].frame.type = SkyFrameType::Bias;
    cases[4].name = "a flat at a focus";
    cases[4].frame.focusPosition = -3.0;
    cases[4].frame.type = SkyFrameType::Flat;
    cases[5].name = "nothing known";
    Folder folder;
    const SkyChannel channel((folder.Path() / "state").string());
    for (const Case &c : cases) {
        std::string error;
        // ASSERT, because after a failed write the read below would find the previous case's file.
        ASSERT_TRUE(channel.Write(c.frame, &error)) << c.name << ": " << error;
        const corvane::sim::SkyState read = corvane::sim::ReadSkyState(channel.Path());
        // Compares presence as well as value: what the host did not know must read back as unset,
        // not as 0. Equality is exact, so the text must carry enough digits to restore the double.
        EXPECT_EQ(read.ra, c.frame.raDeg) << c.name;
        EXPECT_EQ(read.dec, c.frame.decDeg) << c.name;
        EXPECT_EQ(read.jnow, c.frame.jnow) << c.name;
        if (c.frame.raDeg && !c.frame.jnow) {
            EXPECT_EQ(read.equinox, 2000.0) << c.name;
        }
        EXPECT_EQ(read.focalLengthMm, c.frame.focalLengthMm) << c.name;
        EXPECT_EQ(read.apertureMm, c.frame.apertureMm) << c.name;
        EXPECT_EQ(read.rotationDeg, c.frame.rotationDeg) << c.name;
        EXPECT_EQ(read.focusPosition, c.frame.focusPosition) << c.name;
        // Stops on a mismatch so that both optionals are known to hold a value before they are
        // dereferenced below.
        ASSERT_EQ(read.type.has_value(), c.frame.type.has_value()) << c.name;
        if (c.frame.type) {
            // Host and camera declare separate enums, so the comparison goes through int and needs
            // their enumerators to keep equal numbers.
            EXPECT_EQ(static_cast<int>(*read.type), static_cast<int>(*c.frame.type)) << c.name;
        }
    }
    // Each write replaces the file whole, and leaves nothing beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
    // The flat written just before had a type and the last frame has none, so a leftover type line
    // would mean old content survived.
    EXPECT_EQ(Read(channel.Path()).find("type="), std::string::npos);
}

TEST(SkyChannel, PathFromTheVirtualCamerasSettings) {
    struct Case {
        const char *settings;
        const char *path;
    };
    // The last sky-state wins, and the key counts only at the start of an item: within the
    // oracle's path it is plain text.
    const Case cases[] = {
        {"sky-state=/tmp/a", "/tmp/a"},
        {"seed=3,sky-state=/tmp/a b,oracle=/tmp/o.pgm", "/tmp/a b"},
        {"sky-state=/tmp/a,sky-state=/tmp/b", "/tmp/b"},
        {"sky-state=", ""},
        {"seed=3,oracle=/tmp/sky-state=x", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SkyStatePath(c.settings), c.path) << c.settings;
}

TEST(SkyChannel, NoChannelWritesNothingAndABadPathSaysWhy) {
    EXPECT_FALSE(SkyChannel("").Open());
    SkyFrame dark;
    dark.type = SkyFrameType::Dark;
    // With no channel there is nothing to do, which counts as success. The error argument may be
    // left out.
    EXPECT_TRUE(SkyChannel("").Write(dark));
    std::string error;
    const SkyChannel nowhere("/nonexistent/corvane/state");
    EXPECT_FALSE(nowhere.Write(dark, &error));
    EXPECT_NE(error.find("/nonexistent/corvane/state"), std::string::npos) << error;
}

} // namespace

#include "host/output_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace corvane::host {
namespace {

std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const unsigned char> Bytes(const std::string &text) {
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

TEST(WholeFile, KeepLeavesAnExistingFileAlone) {
    testing::TempDir directory;
    const std::string path = directory / "frame.fits";
    std::ofstream(path) << "earlier frame";
    std::string error;
    EXPECT_FALSE(WriteWholeFile(path, Bytes("new frame"), ExistingFile::Keep, error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_EQ(Contents(path), "earlier frame");
    EXPECT_EQ(directory.Names(), std::set<std::string>{"frame.fits"});
}

TEST(WholeFile, ReplaceAndNewFilesLeaveNoTemporary) {
    testing::TempDir directory;
    const std::string existing = directory / "frame.fits";
    std::ofstream(existing) << "earlier frame";
    std::string error;
    ASSERT_TRUE(WriteWholeFile(existing, Bytes("new frame"), ExistingFile::Replace, error)) << error;
    ASSERT_TRUE(WriteWholeFile(directory / "other.fits", Bytes(""), ExistingFile::Keep, error)) << error;
    EXPECT_EQ(Contents(existing), "new frame");
    EXPECT_EQ(directory.Names(), (std::set<std::string>{"frame.fits", "other.fits"}));
}

TEST(WholeFile, MissingDirectoryIsNamed) {
    testing::TempDir directory;
    const std::string path = directory / "no-such-dir/frame.fits";
    std::string error;
    EXPECT_FALSE(WriteWholeFile(path, Bytes("frame"), ExistingFile::Replace, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(directory.Names().empty());
}

} // namespace
} // namespace corvane::host

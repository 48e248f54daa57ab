/*
 * Checks how a whole file is written to a path and which paths are refused beforehand. Each test
 * works in a temporary directory and compares its full list of names at the end, which shows both
 * that existing entries survived and that no temporary file was left. WriteWholeFile and
 * RefuseOutputPath are held to the same rules: Keep refuses an existing file, Replace accepts a
 * regular file but no other kind of entry. Refusals are matched on part of their text, so those
 * words are part of what is tested.
 */
#include "host/files/output_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::host {
namespace {

// A file that cannot be opened also gives an empty string, so an empty result does not prove that
// the file exists.
std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span does not own its bytes. A temporary string passed here lives until the end of the full
// expression, long enough for the call it is an argument of; a span kept in a variable would
// dangle.
std::span<const unsigned char> Bytes(const std::string &text) {
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

TEST(WholeFile, KeepLeavesAnExistingFileAlone) {
    testing::TempDir directory;
    const std::string path = directory / "frame.fits";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // write below.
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
    // Zero bytes are a valid content: the file is still created, as the list of names shows.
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
    // The missing directory is not created on the way to the failure.
    EXPECT_TRUE(directory.Names().empty());
}

// What --overwrite may replace: a regular file, and nothing else.
TEST(WholeFile, ReplaceLeavesAnythingButARegularFile) {
    testing::TempDir directory;
    const std::string fifo = directory / "fifo.fits";
    const std::string folder = directory / "folder.fits";
    const std::string link = directory / "link.fits";
    const std::string socketPath = directory / "socket.fits";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::ofstream(directory / "target") << "kept";
    // A relative target is resolved from the link's own directory, so this points at the file just
    // written.
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. Strictly less leaves room for the final zero, which
    // address{} has already put there.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The name made by bind stays in the directory after the descriptor is closed, so the socket
    // entry is still there for the cases below.
    close(listener);
    const std::pair<std::string, const char *> cases[] = {{fifo, "a FIFO"},
                                                          {folder, "a directory"},
                                                          {link, "a symbolic link"},
                                                          {socketPath, "a socket"},
                                                          {"/dev/null", "a device"}};
    for (const auto &[path, kind] : cases) {
        const std::optional<std::string> refusal = RefuseOutputPath(path, ExistingFile::Replace);
        ASSERT_TRUE(refusal) << path;
        EXPECT_NE(refusal->find(path + " is " + kind + ": only a regular file is replaced"),
                  std::string::npos)
            << *refusal;
        // The device lies outside the temporary directory, so only the check is run on it, never a
        // write.
        if (path == "/dev/null")
            continue;
        // The write must refuse by itself too, without the caller having asked RefuseOutputPath
        // first.
        std::string error;
        EXPECT_FALSE(WriteWholeFile(path, Bytes("frame"), ExistingFile::Replace, error)) << path;
        EXPECT_NE(error.find(kind), std::string::npos) << error;
    }
    struct stat info;
    // lstat looks at the entry itself; stat would follow the link and report its regular target.
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // A write that followed the link would have changed this text.
    EXPECT_EQ(Contents(directory / "target"), "kept");
    EXPECT_EQ(directory.Names(),
              (std::set<std::string>{"fifo.fits", "folder.fits", "link.fits", "socket.fits", "target"}));
}

TEST(WholeFile, NamesTheFileSystemWouldRefuseAreFoundFirst) {
    testing::TempDir directory;
    std::ofstream(directory / "old.fits") << "earlier";
    // 255 bytes is the longest name accepted here. The case cut to 248 leaves 7 bytes spare, fewer
    // than the temporary name adds, so it is refused for that name and not for its own.
    const std::string longest(255, 'n');
    const struct {
        std::string path;
        ExistingFile existing;
        const char *refusal; // nullptr: accepted
    } cases[] = {
        {directory / "new.fits", ExistingFile::Keep, nullptr},
        {directory / "old.fits", ExistingFile::Replace, nullptr},
        {directory / "old.fits", ExistingFile::Keep, "already exists"},
        {directory / "missing/new.fits", ExistingFile::Keep, "there is no directory"},
        {directory / "old.fits/new.fits", ExistingFile::Keep, "there is no directory"},
        {directory / std::string(256, 'n'), ExistingFile::Keep, "its name is longer than the 255 bytes"},
        // Fits, but the temporary name beside it does not.
        {directory / longest.substr(0, 248), ExistingFile::Keep, "the name of the temporary file"},
        {directory / "", ExistingFile::Keep, "names a directory"},
    };
    for (const auto &c : cases) {
        const std::optional<std::string> refusal = RefuseOutputPath(c.path, c.existing);
        if (c.refusal == nullptr) {
            // The streamed text is evaluated only when the expectation fails, that is, when
            // refusal holds a value, so the dereference is valid.
            EXPECT_FALSE(refusal) << c.path << ": " << *refusal;
        } else {
            ASSERT_TRUE(refusal) << c.path;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
    // Asking creates nothing: neither the accepted new.fits nor the missing directory appears.
    EXPECT_EQ(directory.Names(), std::set<std::string>{"old.fits"});
}

} // namespace
} // namespace corvane::host

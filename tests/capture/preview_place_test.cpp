// Where the previews go, and what stops them before an exposure is spent.
#include "preview_place.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::capture {
namespace {

using corvane::testing::TempDir;

// Only the strings are compared here; the test creates no folder and no file.
TEST(PreviewPlace, PreviewsGoApartFromTheFrames) {
    struct Case {
        const char *fits, *previewDir, *preview;
    };
    // Only the last extension is looked at, in either case: m42-007.FIT loses it, while my.fits.gz
    // ends in .gz and keeps its whole name. A name that is nothing but .fits stays whole too. A
    // given folder replaces the frame's own, so lights/ is gone from quicklook/m42-001.png, and a
    // trailing slash is not doubled.
    const Case cases[] = {
        {"frame-001.fits", "", "preview/frame-001.png"},
        {"lights/m42-007.FIT", "", "lights/preview/m42-007.png"},
        {"/night/x.fts", "", "/night/preview/x.png"},
        {"image", "", "preview/image.png"},
        {"my.fits.gz", "", "preview/my.fits.gz.png"},
        {"dir/.fits", "", "dir/preview/.fits.png"},
        {"lights/m42-001.fits", "quicklook", "quicklook/m42-001.png"},
        {"lights/m42-001.fits", "/tmp/q/", "/tmp/q/m42-001.png"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PreviewNameFor(c.fits, c.previewDir), c.preview) << c.fits << " " << c.previewDir;
}

// Each case in a fresh folder holding lights/ (the frames' folder) and
// whatever the case sets up.
TEST(PreviewPlace, RefusedBeforeTheExposure) {
    struct Case {
        const char *what;
        const char *previewDir; // relative to the folder, "" for the default
        const char *fileAt;     // a regular file made first, or nullptr
        host::ExistingFile existing;
        const char *refusal; // part of the message, nullptr when accepted
    };
    const Case cases[] = {
        {"default folder, not there yet", "", nullptr, host::ExistingFile::Keep, nullptr},
        {"a file where the folder goes", "", "lights/preview", host::ExistingFile::Keep, "is not a folder"},
        {"the preview already there", "", "lights/preview/m42-1.png", host::ExistingFile::Keep,
         "already exists"},
        {"the preview replaced", "", "lights/preview/m42-1.png", host::ExistingFile::Replace, nullptr},
        {"a folder of its own", "quicklook", nullptr, host::ExistingFile::Keep, nullptr},
        {"a folder under one that is missing", "no/quicklook", nullptr, host::ExistingFile::Keep,
         "there is no directory"},
        {"the frames' own folder", "lights", nullptr, host::ExistingFile::Keep, "is the frames' own folder"},
        {"the frames' own folder, spelt otherwise", "./lights/", nullptr, host::ExistingFile::Keep,
         "is the frames' own folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir here;
        // This makes lights/ and lights/preview in one go. The inner folder is then taken away for
        // the cases that need it absent or want a file by that name; it must go before the file is
        // written, since a folder cannot be opened as a file.
        std::filesystem::create_directories(here.Path() / "lights/preview");
        if (c.fileAt == nullptr || std::string(c.fileAt) == "lights/preview")
            std::filesystem::remove(here.Path() / "lights/preview");
        if (c.fileAt != nullptr)
            std::ofstream(here / c.fileAt) << "x";
        const std::string fits = here / "lights/m42-1.fits";
        // An empty name has to stay empty to ask for the default; joined to the path it would name
        // the temporary folder itself.
        const std::string previewDir = *c.previewDir ? here / c.previewDir : "";
        const std::optional<std::string> refusal = RefusePreviewPath(fits, previewDir, c.existing);
        if (c.refusal == nullptr) {
            // The message is streamed only when the check fails, which is when there is a refusal
            // to dereference.
            EXPECT_FALSE(refusal) << *refusal;
            std::string error;
            // An accepted path must also be one that can be made: the folder is absent in two of
            // these cases and already there in the one that replaces a preview.
            ASSERT_TRUE(MakePreviewFolder(fits, previewDir, error)) << error;
            EXPECT_TRUE(std::filesystem::is_directory(PreviewFolderFor(fits, previewDir)));
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
}

TEST(PreviewPlace, FolderThisUserMayNotWriteIn) {
    // Permission bits do not stop root, so the refusal could not be provoked.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write in any folder";
    TempDir here;
    std::filesystem::create_directory(here.Path() / "lights");
    // Mode 0500 lets the owner list and enter the folder but create nothing in it, and the default
    // preview folder would have to be created there.
    chmod((here / "lights").c_str(), 0500);
    const std::optional<std::string> refusal =
        RefusePreviewPath(here / "lights/m42-1.fits", "", host::ExistingFile::Keep);
    // The mode is put back before the first assertion that can leave the test.
    chmod((here / "lights").c_str(), 0700);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("this user may not write in"), std::string::npos) << *refusal;
}

} // namespace
} // namespace corvane::capture

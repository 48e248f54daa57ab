// The configuration file: read back as written, damaged lines skipped.
#include "stored_settings.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::alpaca {
namespace {

// The cases drive the settings functions through a file in a temporary folder or through text held
// in the test. Loading and parsing return the settings and append what they could not read to a
// separate problems list, so a case checks both. A setting whose line is refused stays empty while
// the lines around it still count.
TEST(StoredSettingsTest, WhatIsSavedIsReadBack) {
    corvane::testing::TempDir dir;
    const std::filesystem::path path = StoredSettingsPath(dir.Path());
    StoredSettings settings{NewUniqueId(), PluginChoice::Hardware, 0x3BC, 0.35, 4};
    std::string error;
    ASSERT_TRUE(SaveStoredSettings(path, settings, error)) << error;
    std::vector<std::string> problems;
    const StoredSettings read = LoadStoredSettings(path, problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(read.uniqueId, settings.uniqueId);
    EXPECT_EQ(read.plugin, PluginChoice::Hardware);
    EXPECT_EQ(read.port, 0x3BC);
    EXPECT_EQ(read.emptyingDelaySeconds, 0.35);
    EXPECT_EQ(read.readingDelay, 4);
    // The whole set is compared, so a further name left in the folder, such as a temporary file
    // from the saving, would fail here.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"corvane"}));
}

TEST(StoredSettingsTest, ANewUniqueIdIsARandomUuid) {
    const std::string id = NewUniqueId();
    EXPECT_TRUE(IsUniqueId(id)) << id;
    // In the 8-4-4-4-12 text form, index 14 is the version digit, 4 for random, and index 19 holds
    // the variant bits 10xx, hence 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_NE(NewUniqueId(), id);
}

TEST(StoredSettingsTest, LinesThatCannotBeReadAreSkippedAndNamed) {
    std::vector<std::string> problems;
    // Of the eight lines, the comment, the id and the reading delay pass. 0x10000 is 65536, one
    // more than 16 bits hold.
    const StoredSettings read = ParseStoredSettings("# comment\n"
                                                    "unique-id = 0f4e6a52-3c1d-4b8e-9a57-2d1c6e8f9b03\r\n"
                                                    "plugin = command-line\n"
                                                    "port = 0x10000\n"
                                                    "emptying-delay = -1\n"
                                                    "reading-delay = 2.5\n"
                                                    "colour = blue\n"
                                                    "just words\n",
                                                    problems);
    // This line ended in \r\n, so the carriage return must not stay in the value.
    EXPECT_EQ(read.uniqueId, "0f4e6a52-3c1d-4b8e-9a57-2d1c6e8f9b03");
    EXPECT_FALSE(read.plugin);
    EXPECT_FALSE(read.port);
    EXPECT_FALSE(read.emptyingDelaySeconds);
    EXPECT_EQ(read.readingDelay, 2.5);
    // Asserted, not expected, because the indexing below needs all five entries, which come in
    // line order: colour fourth, the plain words fifth.
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_EQ(problems[0].rfind("plugin command-line", 0), 0u) << problems[0];
    EXPECT_NE(problems[3].find("colour"), std::string::npos) << problems[3];
    EXPECT_NE(problems[4].find("just words"), std::string::npos) << problems[4];
}

TEST(StoredSettingsTest, NoFileIsNoSettingsAndNoProblem) {
    corvane::testing::TempDir dir;
    std::vector<std::string> problems;
    EXPECT_TRUE(LoadStoredSettings(StoredSettingsPath(dir.Path()), problems).uniqueId.empty());
    EXPECT_TRUE(problems.empty());
}

} // namespace
} // namespace corvane::alpaca

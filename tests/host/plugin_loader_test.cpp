// The loader takes a plug-in by path: a bare name is the file in the current
// directory, so another library of that name on the system's search path is
// never run in the host's process.
#include "host/session/plugin_loader.h"

#include "built_programs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace corvane::host {
namespace {

// Runs the test body in a directory of its own, then returns.
class InDirectory {
  public:
    explicit InDirectory(const std::filesystem::path &directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~InDirectory() { std::filesystem::current_path(previous_); }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

  private:
    std::filesystem::path previous_;
};

TEST(PluginLoader, BareNameIsTheFileInTheCurrentDirectory) {
    const testing::TempDir directory;
    std::filesystem::copy_file(harness::BuiltProgram(CORVANE_RECORDING_PLUGIN), directory / "camera.so");
    const InDirectory here(directory.Path());

    std::string error;
    const std::unique_ptr<PluginLibrary> plugin = PluginLibrary::Load("camera.so", error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_NE(plugin->Entries().PluginGetName, nullptr);
}

TEST(PluginLoader, BareNameNeverSearchesTheSystemLibraries) {
    // libm is on the system's search path but not here: a search would load it
    // and then miss the entries; a path finds no file at all.
    const testing::TempDir directory;
    const InDirectory here(directory.Path());

    std::string error;
    EXPECT_EQ(PluginLibrary::Load("libm.so.6", error), nullptr);
    EXPECT_NE(error.find("./libm.so.6"), std::string::npos) << error;
    EXPECT_EQ(error.find("PluginGetName"), std::string::npos) << error;
}

} // namespace
} // namespace corvane::host

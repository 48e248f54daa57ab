// Where a tool looks for its plug-ins, and the words --help tells the user:
// the same places in the same order.
#include "host/session/plugin_locator.h"

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

TEST(PluginLocator, LooksInTheOrderItTellsTheUser) {
    // A copy moved to /opt/c after being built for /usr.
    const PluginLayout layout{"lib/x86_64-linux-gnu/corvane", "/usr/lib/x86_64-linux-gnu/corvane"};
    const std::vector<std::filesystem::path> candidates = PluginCandidates("/opt/c/bin", "camera.so", layout);
    const std::vector<std::filesystem::path> expected = {"/opt/c/bin/camera.so", "/opt/c/lib/camera.so",
                                                         "/opt/c/lib/x86_64-linux-gnu/corvane/camera.so",
                                                         "/usr/lib/x86_64-linux-gnu/corvane/camera.so"};
    EXPECT_EQ(candidates, expected);

    const std::vector<std::string> places = PluginPlaces(layout);
    ASSERT_EQ(places.size(), candidates.size());
    const char *const named[] = {"beside this program", "../lib ", "../lib/x86_64-linux-gnu/corvane ",
                                 "/usr/lib/x86_64-linux-gnu/corvane "};
    for (std::size_t i = 0; i < places.size(); ++i)
        EXPECT_NE(places[i].find(named[i]), std::string::npos) << i << ": " << places[i];
}

} // namespace
} // namespace corvane::host

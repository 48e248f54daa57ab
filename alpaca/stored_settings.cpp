/*
 * Turns the stored settings into text and back, loads and saves the file, and makes the
 * identifiers. LoadStoredSettings reads the whole file and leaves its meaning to
 * ParseStoredSettings; SaveStoredSettings writes what FormatStoredSettings returns. The keys and
 * value forms written must stay those the parser takes. Reading is lenient, so one bad entry costs
 * only that setting, and the limits for plug-in names, ports and delays are those of the setup
 * form.
 */
#include "stored_settings.h"

#include "parameters.h"
#include "setup_pages.h"

#include "host/base/text.h"
#include "host/files/output_file.h"
#include "host/session/camera_settings.h"

#include <CLI/Config.hpp>

#include <fstream>
#include <random>
#include <sstream>

namespace corvane::alpaca {
namespace {

// Lower case only, which is what RandomHex produces; IsUniqueId therefore refuses a UUID in
// capitals.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

// A setting that is not set gets no line, so it is still unset when read back. CommandLine must
// not be passed as plugin: it would be written, and the parser would refuse it.
std::string FormatStoredSettings(const StoredSettings &settings) {
    std::string text = "# corvane-alpaca: the camera's UniqueID and the setup page's choices.\n";
    text += "unique-id = " + settings.uniqueId + "\n";
    if (settings.plugin)
        text += "plugin = " + std::string(PluginChoiceName(*settings.plugin)) + "\n";
    if (settings.port)
        text += "port = " + host::FormatPortAddress(*settings.port) + "\n";
    if (settings.emptyingDelaySeconds)
        text += "emptying-delay = " + host::ShortestText(*settings.emptyingDelaySeconds) + "\n";
    if (settings.readingDelay)
        text += "reading-delay = " + host::ShortestText(*settings.readingDelay) + "\n";
    return text;
}

StoredSettings ParseStoredSettings(std::string_view text, std::vector<std::string> &problems) {
    StoredSettings settings;
    // CLI11's reader of "key = value" files (the one its --config takes),
    // comments and blanks skipped, quotes taken off.
    std::istringstream input{std::string(text)};
    std::vector<CLI::ConfigItem> items;
    // A failure in the reader itself loses the whole text, so the settings come back empty with
    // one problem.
    try {
        items = CLI::ConfigINI().from_config(input);
    } catch (const std::exception &failure) {
        problems.push_back(std::string("the file cannot be read: ") + failure.what());
        return settings;
    }
    for (const CLI::ConfigItem &item : items) {
        // The full name includes the section, so port under a heading [camera] becomes camera.port
        // and ends as an unknown key.
        const std::string key = item.fullname();
        if (item.name == "--")
            continue; // the end of a section
        if (item.inputs.size() != 1) {
            problems.push_back(key + ": one value is expected, without blanks");
            continue;
        }
        const std::string &value = item.inputs.front();
        std::string refusal;
        if (key == "unique-id") {
            if (IsUniqueId(value))
                settings.uniqueId = value;
            else
                refusal = "unique-id " + value + " is not a UUID";
        } else if (key == "plugin") {
            const std::optional<PluginChoice> plugin = PluginChoiceNamed(value);
            if (plugin && *plugin != PluginChoice::CommandLine)
                settings.plugin = plugin;
            else
                refusal = "plugin " + value + ": it is virtual-camera or hardware";
        } else if (key == "port") {
            // The parser puts its message straight into refusal, which the check at the end of the
            // loop reports.
            const std::optional<uint16_t> port = host::ParsePortAddress(value, refusal);
            if (port)
                settings.port = port;
        } else if (key == "emptying-delay" || key == "reading-delay") {
            const bool emptying = key == "emptying-delay";
            const std::optional<double> delay = ParseDouble(value);
            // The missing number is tested first, because the two range checks need a value to
            // look at.
            const host::Refusal refused = !delay     ? host::Refusal(key + " " + value + " is not a number")
                                          : emptying ? host::RefuseEmptyingDelay(*delay)
                                                     : host::RefuseReadingDelay(*delay);
            if (refused)
                refusal = *refused;
            else
                (emptying ? settings.emptyingDelaySeconds : settings.readingDelay) = delay;
        } else {
            refusal = "unknown key " + key;
        }
        if (!refusal.empty())
            problems.push_back(refusal);
    }
    return settings;
}

std::filesystem::path StoredSettingsPath(const std::filesystem::path &configDirectory) {
    return configDirectory / "corvane" / "alpaca.conf";
}

StoredSettings LoadStoredSettings(const std::filesystem::path &path, std::vector<std::string> &problems) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Only a file that is there but will not open is a problem. The error_code form of exists
        // does not throw; if the check itself fails, the file counts as absent.
        std::error_code error;
        if (std::filesystem::exists(path, error))
            problems.push_back("cannot read " + path.string());
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Problems are gathered apart first so that the path can be put before each, without touching
    // entries the caller already had.
    std::vector<std::string> lines;
    StoredSettings settings = ParseStoredSettings(text.str(), lines);
    for (const std::string &line : lines)
        problems.push_back(path.string() + ", " + line);
    return settings;
}

bool SaveStoredSettings(const std::filesystem::path &path, const StoredSettings &settings,
                        std::string &error) {
    std::error_code made;
    // A directory that already exists is no error here and leaves made clear.
    std::filesystem::create_directories(path.parent_path(), made);
    if (made) {
        error = "cannot make " + path.parent_path().string() + ": " + made.message();
        return false;
    }
    const std::string text = FormatStoredSettings(settings);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    return host::WriteWholeFile(path.string(), {bytes, text.size()}, host::ExistingFile::Replace, error);
}

// Gives two digits for each byte, high half first: 0xA7 becomes a7. Only the low eight bits of
// each draw are used.
std::string RandomHex(std::size_t bytes) {
    std::random_device source;
    std::string text;
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned byte = source() & 0xFFu;
        text += digits[byte >> 4];
        text += digits[byte & 0xFu];
    }
    return text;
}

std::string NewUniqueId() {
    // 16 bytes give 32 digits. Digits 12 and 16 open the third and fourth groups, where a UUID
    // keeps its version and variant, so they are set before the dashes shift the positions.
    std::string hex = RandomHex(16);
    hex[12] = '4'; // version 4: random
    constexpr char variant[] = "89ab";
    // Maps the random digit to one of the four allowed: '7' has code 55, 55 % 4 is 3, which picks
    // 'b'.
    hex[16] = variant[static_cast<unsigned char>(hex[16]) % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// Checks the shape only: groups of 8, 4, 4, 4 and 12 digits with four dashes make 36 characters.
// Version and variant are not looked at, so a UUID of another version passes.
bool IsUniqueId(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHex(text[i]))
            return false;
    }
    return true;
}

} // namespace corvane::alpaca

// Whole-file output, the same on every system: checks, a temporary beside the
// target, the move into place. The system's part is file_system.h.
#include "output_file.h"

#include "file_system.h"

namespace corvane::host {

using namespace files;

namespace {

constexpr unsigned Attempts = 100; // temporary names tried, 0 to 99

std::string AlreadyExists(const std::string &path) {
    return path + " already exists (not overwritten)";
}

// Why path must not be replaced: nothing when it is absent or a regular file.
std::optional<std::string> NotReplaceable(const std::string &path) {
    if (const std::optional<std::string> kind = OtherThanRegularFile(path))
        return path + " is " + *kind + ": only a regular file is replaced, this is left as it is";
    return std::nullopt;
}

// What may not be touched at path as existing asks.
std::optional<std::string> Untouchable(const std::string &path, ExistingFile existing) {
    if (existing == ExistingFile::Keep && Exists(path))
        return AlreadyExists(path);
    if (existing == ExistingFile::Replace)
        return NotReplaceable(path);
    return std::nullopt;
}

} // namespace

// The temporary lives beside the target, so the final move never crosses a
// file system; the leading dot keeps it out of a plain directory listing.
std::string TemporaryName(const std::string &path, unsigned attempt) {
    const std::size_t slash = LastSeparator(path);
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(ProcessNumber()) + "-" + std::to_string(attempt) +
           ".part";
}

std::optional<std::string> RefuseOutputPath(const std::string &path, ExistingFile existing) {
    const std::size_t slash = LastSeparator(path);
    const std::string directory = DirectoryOf(path);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return "cannot write " + path + ": it names a directory, not a file";
    if (std::optional<std::string> refusal =
            RefuseName(path, directory, name, TemporaryName(path, Attempts - 1)))
        return refusal;
    return Untouchable(path, existing);
}

bool PathExists(const std::string &path) {
    return Exists(path);
}

bool WriteWholeFile(const std::string &path, std::span<const unsigned char> bytes, ExistingFile existing,
                    std::string &error) {
    if (std::optional<std::string> refusal = Untouchable(path, existing)) {
        error = *refusal;
        return false;
    }
    std::string temporary;
    std::string reason;
    NewFile file;
    NewFile::Opened opened = NewFile::Opened::Exists;
    for (unsigned attempt = 0; opened == NewFile::Opened::Exists && attempt < Attempts; ++attempt) {
        temporary = TemporaryName(path, attempt);
        opened = file.Create(temporary, reason);
    }
    if (opened == NewFile::Opened::Failed) {
        error = "cannot write " + path + ": " + reason;
        return false;
    }
    if (opened == NewFile::Opened::Exists) {
        error = "cannot write " + path + ": no free temporary name beside it";
        return false;
    }

    const bool written = file.WriteAndFlush(bytes, reason);
    std::string closeReason;
    const bool closed = file.Close(closeReason);
    if (!written || !closed) {
        Remove(temporary);
        error = "cannot write " + path + ": " + (written ? closeReason : reason);
        return false;
    }

    // Looked at again just before the move: what came in its place meanwhile is not replaced either.
    if (std::optional<std::string> refusal =
            existing == ExistingFile::Replace ? NotReplaceable(path) : std::nullopt) {
        Remove(temporary);
        error = *refusal;
        return false;
    }
    const Moved moved = MoveIntoPlace(temporary, path, existing == ExistingFile::Replace, reason);
    if (moved != Moved::Done) {
        Remove(temporary);
        error = moved == Moved::Exists ? AlreadyExists(path) : "cannot write " + path + ": " + reason;
        return false;
    }
    return true;
}

} // namespace corvane::host

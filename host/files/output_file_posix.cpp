#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::host {
namespace {

std::string Reason(int error) {
    return std::strerror(error);
}

bool WriteAll(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Moves temporary to path unless path exists. renameat2 does it in one step;
// where the file system lacks it, a hard link does the same test atomically.
int MoveIntoPlaceKeeping(const std::string &temporary, const std::string &path) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (link(temporary.c_str(), path.c_str()) != 0)
        return errno;
    unlink(temporary.c_str());
    return 0;
}

// What is at path when it is not a regular file, in the user's words.
const char *KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// Why path must not be replaced: nothing when it is absent or a regular file.
std::optional<std::string> NotReplaceable(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    return path + " is " + KindOf(info.st_mode) + ": only a regular file is replaced, this is left as it is";
}

} // namespace

// The temporary lives beside the target, so the final move never crosses a
// file system; the leading dot keeps it out of a plain directory listing.
std::string TemporaryName(const std::string &path, unsigned attempt) {
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".part";
}

std::optional<std::string> RefuseOutputPath(const std::string &path, ExistingFile existing) {
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return "cannot write " + path + ": it names a directory, not a file";
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "cannot write " + path + ": there is no directory " + directory;
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return "cannot write " + path + ": this user may not write in " + directory;
    errno = 0;
    const long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
    const long pathMax = pathconf(directory.c_str(), _PC_PATH_MAX);
    const std::string temporary = TemporaryName(path, 99);
    const std::string temporaryName = temporary.substr(temporary.find_last_of('/') + 1);
    if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax))
        return "cannot write " + path + ": its name is longer than the " + std::to_string(nameMax) +
               " bytes the file system takes";
    if (nameMax > 0 && temporaryName.size() > static_cast<std::size_t>(nameMax))
        return "cannot write " + path + ": the name of the temporary file written beside it (" +
               std::to_string(temporaryName.size()) + " bytes) is longer than the " +
               std::to_string(nameMax) + " bytes the file system takes; shorten the name";
    if (pathMax > 0 && temporary.size() >= static_cast<std::size_t>(pathMax))
        return "cannot write " + path + ": the path is longer than the " + std::to_string(pathMax) +
               " bytes the system takes";
    if (existing == ExistingFile::Keep && PathExists(path))
        return path + " already exists (not overwritten)";
    if (existing == ExistingFile::Replace)
        return NotReplaceable(path);
    return std::nullopt;
}

bool PathExists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool WriteWholeFile(const std::string &path, std::span<const unsigned char> bytes, ExistingFile existing,
                    std::string &error) {
    if (existing == ExistingFile::Keep && PathExists(path)) {
        error = path + " already exists (not overwritten)";
        return false;
    }
    if (std::optional<std::string> refusal =
            existing == ExistingFile::Replace ? NotReplaceable(path) : std::nullopt) {
        error = *refusal;
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = TemporaryName(path, attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            error = "cannot write " + path + ": " + Reason(errno);
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot write " + path + ": no free temporary name beside it";
        return false;
    }

    const bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        unlink(temporary.c_str());
        error = "cannot write " + path + ": " + Reason(written ? errno : writeError);
        return false;
    }

    // Looked at again just before the move: what came in its place meanwhile is not replaced either.
    if (std::optional<std::string> refusal =
            existing == ExistingFile::Replace ? NotReplaceable(path) : std::nullopt) {
        unlink(temporary.c_str());
        error = *refusal;
        return false;
    }
    const int moveError = existing == ExistingFile::Keep ? MoveIntoPlaceKeeping(temporary, path)
                          : rename(temporary.c_str(), path.c_str()) == 0 ? 0
                                                                         : errno;
    if (moveError != 0) {
        unlink(temporary.c_str());
        error = moveError == EEXIST ? path + " already exists (not overwritten)"
                                    : "cannot write " + path + ": " + Reason(moveError);
        return false;
    }
    return true;
}

} // namespace corvane::host

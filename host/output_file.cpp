/*
 * Writes a byte sequence to a path so that the target name appears only once the content is
 * complete. WriteWholeFile creates a uniquely named temporary, fills and syncs it through
 * WriteAll, closes it and moves it into place. Replace uses a plain rename, while Keep goes
 * through MoveIntoPlaceKeeping, which fails if the target exists. Failures after the temporary is
 * created unlink it before returning.
 */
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

// The temporary lives beside the target, so the final move never crosses a
// file system; the leading dot keeps it out of a plain directory listing.
std::string TemporaryName(const std::string &path, unsigned attempt) {
    // For "out/m31.fits", process 4242 and attempt 0 this gives "out/.m31.fits.4242-0.part".
    // Without a slash the directory is empty and the name is relative to the working directory.
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".part";
}

// write may take fewer bytes than asked, so the loop continues with the rest. A call interrupted
// by a signal is repeated; on any other error errno is left for the caller.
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
    // These two errors mean the flag or the call is not supported, so the link is tried. Others,
    // EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // link fails with EEXIST if path is taken. On success both names refer to the same file, and
    // dropping the temporary name completes the move.
    if (link(temporary.c_str(), path.c_str()) != 0)
        return errno;
    unlink(temporary.c_str());
    return 0;
}

} // namespace

bool PathExists(const std::string &path) {
    struct stat info;
    // lstat does not follow links, which is why a dangling one counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

bool WriteWholeFile(const std::string &path, std::span<const unsigned char> bytes, ExistingFile existing,
                    std::string &error) {
    // Spares the writing when the answer is already known. It does not replace the test in the
    // move, since a file can appear at path in between.
    if (existing == ExistingFile::Keep && PathExists(path)) {
        error = path + " already exists (not overwritten)";
        return false;
    }
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = TemporaryName(path, attempt);
        // O_EXCL refuses a name already in use, so a leftover temporary is never overwritten;
        // EEXIST just leads to the next attempt number.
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

    // The data is synced before the move, so the final name is not given to content still waiting
    // to reach the disk.
    const bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
    // Saved at once because close may change errno.
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        unlink(temporary.c_str());
        error = "cannot write " + path + ": " + Reason(written ? errno : writeError);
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

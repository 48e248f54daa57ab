// Whole-file output's system part on POSIX: lstat, O_EXCL, fsync, and
// renameat2 without replacing (a hard link where the file system lacks it).
#include "file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::host::files {
namespace {

// Copied at once, since strerror may reuse its buffer on a later call.
std::string Reason(int error) {
    return std::strerror(error);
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
    // Seen only with a mode from lstat; stat would report the link's target instead.
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

} // namespace

std::size_t LastSeparator(const std::string &path) {
    return path.find_last_of('/');
}

std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = LastSeparator(path);
    // For "/a" the part before the slash is empty, so the root is named explicitly; "b/a" gives
    // "b".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

unsigned long ProcessNumber() {
    return static_cast<unsigned long>(getpid());
}

std::optional<std::string> OtherThanRegularFile(const std::string &path) {
    struct stat info;
    // lstat looks at a link itself, so even a link to a regular file is reported. When lstat
    // fails, for whatever cause, there is nothing to report.
    if (lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    return KindOf(info.st_mode);
}

bool Exists(const std::string &path) {
    struct stat info;
    // A dangling link counts as existing, because lstat does not follow it.
    return lstat(path.c_str(), &info) == 0;
}

std::optional<std::string> RefuseName(const std::string &path, const std::string &directory,
                                      const std::string &name, const std::string &temporary) {
    struct stat info;
    // stat follows links here, so a link to a directory is accepted as the place to write in.
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "cannot write " + path + ": there is no directory " + directory;
    // Creating an entry in a directory takes search permission as well as write permission.
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return "cannot write " + path + ": this user may not write in " + directory;
    errno = 0;
    // pathconf gives -1 for no limit as well as for an error, so each limit below counts only when
    // positive.
    const long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
    const long pathMax = pathconf(directory.c_str(), _PC_PATH_MAX);
    // For a bare name npos + 1 wraps to 0 and the whole text is taken.
    const std::string temporaryName = temporary.substr(LastSeparator(temporary) + 1);
    if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax))
        return "cannot write " + path + ": its name is longer than the " + std::to_string(nameMax) +
               " bytes the file system takes";
    // The temporary name is the longer one: with process number 12345 and attempt 99 it adds 15
    // bytes, so under a limit of 255 a name of 241 bytes is refused here.
    if (nameMax > 0 && temporaryName.size() > static_cast<std::size_t>(nameMax))
        return "cannot write " + path + ": the name of the temporary file written beside it (" +
               std::to_string(temporaryName.size()) + " bytes) is longer than the " +
               std::to_string(nameMax) + " bytes the file system takes; shorten the name";
    // The path limit counts the terminating null, hence >=: a limit of 4096 leaves 4095 bytes.
    if (pathMax > 0 && temporary.size() >= static_cast<std::size_t>(pathMax))
        return "cannot write " + path + ": the path is longer than the " + std::to_string(pathMax) +
               " bytes the system takes";
    return std::nullopt;
}

NewFile::Opened NewFile::Create(const std::string &path, std::string &reason) {
    // O_EXCL makes the test and the creation one step and refuses a link at path too. The
    // process's umask narrows 0666.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Kept apart from other failures so that the caller can try its next temporary name;
        // reason is not set.
        if (errno == EEXIST)
            return Opened::Exists;
        reason = Reason(errno);
        return Opened::Failed;
    }
    handle_ = fd;
    open_ = true;
    return Opened::Created;
}

bool NewFile::WriteAndFlush(std::span<const unsigned char> bytes, std::string &reason) {
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            reason = Reason(errno);
            return false;
        }
        // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
        // other 6.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    // Flushed before the caller moves the file into place, so that the final name does not reach
    // the disk ahead of the contents.
    if (fsync(fd) != 0) {
        reason = Reason(errno);
        return false;
    }
    return true;
}

bool NewFile::Close(std::string &reason) {
    if (!open_)
        return true;
    // Cleared before close, even if that fails: a second close could hit a descriptor that has
    // since been given to another file.
    open_ = false;
    if (close(static_cast<int>(handle_)) != 0) {
        reason = Reason(errno);
        return false;
    }
    return true;
}

// Covers a caller that leaves without closing; after Close it does nothing. The file itself stays
// on disk until Remove or a move.
NewFile::~NewFile() {
    std::string ignored;
    Close(ignored);
}

void Remove(const std::string &path) {
    unlink(path.c_str());
}

Moved MoveIntoPlace(const std::string &temporary, const std::string &path, bool replace,
                    std::string &reason) {
    int error = 0;
    if (replace) {
        if (rename(temporary.c_str(), path.c_str()) != 0)
            error = errno;
    } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // Where the file system lacks renameat2, a hard link does the same test atomically.
        if (error == EINVAL || error == ENOSYS) {
            // link fails with EEXIST if anything is at path. On success both names lead to the
            // same file until the temporary one is removed.
            error = link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
            if (error == 0)
                unlink(temporary.c_str());
        }
    }
    if (error == 0)
        return Moved::Done;
    if (error == EEXIST)
        return Moved::Exists;
    reason = Reason(error);
    return Moved::Failed;
}

} // namespace corvane::host::files

// Whole-file output's system part on Windows: the bytes go to a file created
// new, flushed, then moved into place with MoveFileExW, which with
// MOVEFILE_REPLACE_EXISTING replaces in one step and without it refuses a
// target that exists. Paths are UTF-8, as std::filesystem's u8string gives
// them, and reach Windows as UTF-16.
#include "file_system.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace corvane::host::files {
namespace {

std::wstring Wide(const std::string &text) {
    if (text.empty())
        return {};
    // The first call only measures, the second fills. The length excludes a terminating null
    // because the size passed in does. Text that cannot be converted gives an empty string.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Reason(DWORD error) {
    char text[256] = {};
    // No arguments are passed for placeholders in the system's messages, so they must be ignored.
    // A result of 0, as when the text does not fit, falls back to the error number below.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error, 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    // System messages usually end in a full stop and a line break, which would spoil the sentence
    // the reason is put into.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "Windows error " + std::to_string(error) : reason;
}

// Undoes the conversion in Create, which stores the handle as an integer so that the class needs
// no Windows type.
HANDLE HandleOf(long long handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

} // namespace

std::size_t LastSeparator(const std::string &path) {
    // Windows takes either slash, so the last of both kinds counts.
    return path.find_last_of("\\/");
}

// With its separator: "C:\" is the drive's root where "C:" would be its current directory.
std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = LastSeparator(path);
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

unsigned long ProcessNumber() {
    return GetCurrentProcessId();
}

std::optional<std::string> OtherThanRegularFile(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    // Any failure to read the attributes, not only an absent file, gives nothing to report.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    // Tested before the link bit, so a link to a directory, which carries both, is called a
    // directory.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "a directory";
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "a link";
    return std::nullopt;
}

bool Exists(const std::string &path) {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> RefuseName(const std::string &path, const std::string &directory,
                                      const std::string & /*name*/, const std::string & /*temporary*/) {
    const DWORD attributes = GetFileAttributesW(Wide(directory).c_str());
    // The failure value has every bit set, the directory bit included, so it must be ruled out
    // first.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "cannot write " + path + ": there is no directory " + directory;
    return std::nullopt;
}

NewFile::Opened NewFile::Create(const std::string &path, std::string &reason) {
    // CREATE_NEW fails if the name is taken. Sharing mode 0 keeps others from opening the file
    // while it is written, and also means it must be closed before it can be moved or deleted.
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Tells the caller to try its next temporary name; reason is left alone.
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return Opened::Exists;
        reason = Reason(error);
        return Opened::Failed;
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(file));
    open_ = true;
    return Opened::Created;
}

bool NewFile::WriteAndFlush(std::span<const unsigned char> bytes, std::string &reason) {
    const HANDLE file = HandleOf(handle_);
    bool written = true;
    while (written && !bytes.empty()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three writes when each is complete.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        // A write that succeeds with no bytes done counts as failed, or the loop would never end.
        written = WriteFile(file, bytes.data(), chunk, &done, nullptr) && done > 0;
        bytes = bytes.subspan(written ? done : bytes.size());
    }
    // The flush is skipped after a failed write, so the error read next is still that of the
    // write.
    written = written && FlushFileBuffers(file);
    if (!written)
        reason = Reason(GetLastError());
    return written;
}

bool NewFile::Close(std::string & /*reason*/) {
    if (!open_)
        return true;
    // Cleared first, so that the destructor after an explicit Close does not close the handle
    // again.
    open_ = false;
    CloseHandle(HandleOf(handle_));
    return true;
}

NewFile::~NewFile() {
    std::string ignored;
    Close(ignored);
}

void Remove(const std::string &path) {
    DeleteFileW(Wide(path).c_str());
}

Moved MoveIntoPlace(const std::string &temporary, const std::string &path, bool replace,
                    std::string &reason) {
    // Write-through makes the call wait until the move is on the disk. Copying is not allowed by
    // these flags, so a move to another volume fails rather than exposing a half-copied file.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), flags))
        return Moved::Done;
    const DWORD error = GetLastError();
    // Tells a taken target from other failures, for which alone reason is set.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return Moved::Exists;
    reason = Reason(error);
    return Moved::Failed;
}

} // namespace corvane::host::files

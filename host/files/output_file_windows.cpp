// Whole-file output on Windows (output_file.h): the bytes go to a temporary
// file beside the target, flushed, then moved into place with MoveFileExW,
// which with MOVEFILE_REPLACE_EXISTING replaces in one step and without it
// refuses a target that exists. Paths are UTF-8, as std::filesystem's
// u8string gives them, and reach Windows as UTF-16.
#include "output_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

namespace corvane::host {
namespace {

std::wstring Wide(const std::string &text) {
    if (text.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Reason(DWORD error) {
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        error, 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "Windows error " + std::to_string(error) : reason;
}

std::size_t LastSeparator(const std::string &path) {
    return path.find_last_of("\\/");
}

// Why path must not be replaced: nothing when it is absent or a regular file.
std::optional<std::string> NotReplaceable(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return path + " is a directory: only a regular file is replaced, this is left as it is";
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return path + " is a link: only a regular file is replaced, this is left as it is";
    return std::nullopt;
}

} // namespace

std::string TemporaryName(const std::string &path, unsigned attempt) {
    const std::size_t slash = LastSeparator(path);
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(attempt) + ".part";
}

std::optional<std::string> RefuseOutputPath(const std::string &path, ExistingFile existing) {
    const std::size_t slash = LastSeparator(path);
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return "cannot write " + path + ": it names a directory, not a file";
    const DWORD attributes = GetFileAttributesW(Wide(directory).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "cannot write " + path + ": there is no directory " + directory;
    if (existing == ExistingFile::Keep && PathExists(path))
        return path + " already exists (not overwritten)";
    if (existing == ExistingFile::Replace)
        return NotReplaceable(path);
    return std::nullopt;
}

bool PathExists(const std::string &path) {
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        temporary = Wide(TemporaryName(path, attempt));
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot write " + path + ": " + Reason(GetLastError());
            return false;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot write " + path + ": no free temporary name beside it";
        return false;
    }

    bool written = true;
    while (written && !bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        written = WriteFile(file, bytes.data(), chunk, &done, nullptr) && done > 0;
        bytes = bytes.subspan(written ? done : bytes.size());
    }
    written = written && FlushFileBuffers(file);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!written) {
        DeleteFileW(temporary.c_str());
        error = "cannot write " + path + ": " + Reason(writeError);
        return false;
    }

    // Looked at again just before the move: what came in its place meanwhile is not replaced either.
    if (std::optional<std::string> refusal =
            existing == ExistingFile::Replace ? NotReplaceable(path) : std::nullopt) {
        DeleteFileW(temporary.c_str());
        error = *refusal;
        return false;
    }
    const DWORD flags =
        MOVEFILE_WRITE_THROUGH | (existing == ExistingFile::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(temporary.c_str(), Wide(path).c_str(), flags)) {
        const DWORD moveError = GetLastError();
        DeleteFileW(temporary.c_str());
        error = moveError == ERROR_ALREADY_EXISTS || moveError == ERROR_FILE_EXISTS
                    ? path + " already exists (not overwritten)"
                    : "cannot write " + path + ": " + Reason(moveError);
        return false;
    }
    return true;
}

} // namespace corvane::host

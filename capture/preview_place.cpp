/*
 * Derives a preview's folder and file name from the FITS name and the --preview-dir value, then
 * checks or makes that folder. The check and the making take the folder from the same function, so
 * they agree as long as the caller passes both the same arguments. The check changes nothing on
 * disk; the making must come before the first file is written. No result is kept between calls, so
 * each one looks at the disk afresh.
 */
#include "preview_place.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace corvane::capture {
namespace {

namespace fs = std::filesystem;

bool EndsWithIgnoringCase(const std::string &text, const std::string &ending) {
    // Without this the iterator below would start before the text. The ending must be given in
    // lower case, since only the text is lowered.
    if (text.size() < ending.size())
        return false;
    return std::equal(
        ending.begin(), ending.end(), text.end() - static_cast<std::ptrdiff_t>(ending.size()),
        [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// The folder part of a file name as given ("" for a name in the current folder).
std::string FolderOf(const std::string &name) {
    // The slash stays, so that folder and name can simply be joined: "a/b.fits" gives "a/",
    // "/b.fits" gives "/".
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string BaseOf(const std::string &name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string PngName(const std::string &fitsBase) {
    static const std::array<std::string, 3> extensions = {".fits", ".fit", ".fts"};
    for (const std::string &extension : extensions) {
        // A file named just ".fits" has no stem to keep, so it becomes ".fits.png" and not a bare
        // ".png".
        if (EndsWithIgnoringCase(fitsBase, extension) && fitsBase.size() > extension.size())
            return fitsBase.substr(0, fitsBase.size() - extension.size()) + ".png";
    }
    return fitsBase + ".png";
}

// A folder as the system takes it, without a trailing slash: "" is the current one.
fs::path AsFolder(const std::string &folder) {
    fs::path path = fs::path(folder.empty() ? "." : folder).lexically_normal();
    // "frames/" ends in an empty file name, and its parent is "frames". The root has no file name
    // either but must stay as it is.
    if (!path.has_filename() && path != path.root_path())
        path = path.parent_path();
    return path;
}

bool SameFolder(const fs::path &a, const fs::path &b) {
    std::error_code error;
    // Sees through symbolic links, but fails when a folder is not there yet; the comparison of
    // absolute paths as text then decides.
    if (fs::equivalent(a, b, error))
        return true;
    return AsFolder(fs::absolute(a, error).string()) == AsFolder(fs::absolute(b, error).string());
}

} // namespace

std::string PreviewFolderFor(const std::string &fitsName, const std::string &previewDir) {
    if (!previewDir.empty())
        return previewDir;
    return FolderOf(fitsName) + DefaultPreviewFolder;
}

std::string PreviewNameFor(const std::string &fitsName, const std::string &previewDir) {
    std::string folder = PreviewFolderFor(fitsName, previewDir);
    // back() needs a folder that is not empty, which holds because the default folder has a name.
    if (folder.back() != '/')
        folder += '/';
    return folder + PngName(BaseOf(fitsName));
}

std::optional<std::string> RefusePreviewPath(const std::string &fitsName, const std::string &previewDir,
                                             host::ExistingFile existing) {
    const std::string folder = PreviewFolderFor(fitsName, previewDir);
    const fs::path framesFolder = AsFolder(FolderOf(fitsName));
    if (SameFolder(AsFolder(folder), framesFolder)) {
        return "--preview-dir " + previewDir +
               " is the frames' own folder: a stacking program would take the previews for frames; "
               "give another folder";
    }
    std::error_code error;
    // The link itself is looked at first, so a dangling link counts as existing and is then
    // refused as no folder.
    const fs::file_status status = fs::symlink_status(folder, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(fs::status(folder, error)))
            return "cannot write previews in " + folder + ": it is not a folder";
        return host::RefuseOutputPath(PreviewNameFor(fitsName, previewDir), existing);
    }
    // Made when the first preview is written: its parent must take it.
    const fs::path parent = AsFolder(folder).parent_path();
    const std::string parentText = parent.empty() ? std::string(".") : parent.string();
    if (!fs::is_directory(parentText, error))
        return "cannot make the preview folder " + folder + ": there is no directory " + parentText;
    // Adding an entry to a directory takes both write and search permission on it.
    if (access(parentText.c_str(), W_OK | X_OK) != 0)
        return "cannot make the preview folder " + folder + ": this user may not write in " + parentText;
    return std::nullopt;
}

bool MakePreviewFolder(const std::string &fitsName, const std::string &previewDir, std::string &error) {
    const std::string folder = PreviewFolderFor(fitsName, previewDir);
    std::error_code failure;
    // A folder already there is no failure, so what stands there afterwards decides, not this
    // call's result.
    fs::create_directory(folder, failure);
    if (fs::is_directory(folder))
        return true;
    error = "cannot make the preview folder " + folder + ": " +
            (failure ? failure.message() : std::string("something else is there"));
    return false;
}

} // namespace corvane::capture

// Where the PNG previews go: apart from the frames, so that a stacking program
// pointed at the frames' folder takes FITS files only. By default a preview/
// folder beside each frame, or the folder --preview-dir names; it is made when
// the first preview is written.
#pragma once

#include "host/files/output_file.h"

#include <optional>
#include <string>

namespace corvane::capture {

inline constexpr const char *DefaultPreviewFolder = "preview";

// The folder the preview of fitsName goes to: previewDir when given, else
// preview/ in the FITS file's own folder.
std::string PreviewFolderFor(const std::string &fitsName, const std::string &previewDir);

// The preview of fitsName: in its preview folder, named as the FITS file with
// its extension (.fits, .fit, .fts in any case) replaced by .png, or .png
// appended when it has none of those.
std::string PreviewNameFor(const std::string &fitsName, const std::string &previewDir);

// Why the preview of fitsName could not be written, found before an exposure
// is spent on it: the preview folder is the frames' own folder, is something
// other than a folder, cannot be made (no parent folder, or one this user may
// not write in), or the file in it is refused as any output is. Nothing when it
// may go ahead.
std::optional<std::string> RefusePreviewPath(const std::string &fitsName, const std::string &previewDir,
                                             host::ExistingFile existing);

// Makes the preview folder of fitsName when it is not there yet (one level:
// its parent must exist). False, with a message, when it cannot.
bool MakePreviewFolder(const std::string &fitsName, const std::string &previewDir, std::string &error);

} // namespace corvane::capture

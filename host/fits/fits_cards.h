// The keyword list written into an open cfitsio file, for a host that builds
// its FITS file with cfitsio itself (the INDI driver) and for EncodeFits.
#pragma once

#include "fits_keywords.h"

#include <fitsio.h>

#include <span>
#include <variant>

namespace corvane::host {

// Writes each keyword, replacing one of the same name already in the header;
// COMMENT and HISTORY (their text the value) are added as commentary cards.
// Skipped once status is set, as cfitsio's own routines are.
inline void UpdateFitsKeywords(fitsfile *file, std::span<const FitsKeyword> keywords, int &status) {
    for (const FitsKeyword &keyword : keywords) {
        const char *name = keyword.name.c_str();
        const char *comment = keyword.comment.c_str();
        const auto *text = std::get_if<std::string>(&keyword.value);
        if (text && keyword.name == "COMMENT")
            fits_write_comment(file, text->c_str(), &status);
        else if (text && keyword.name == "HISTORY")
            fits_write_history(file, text->c_str(), &status);
        else if (text)
            fits_update_key_str(file, name, text->c_str(), comment, &status);
        else if (const auto *whole = std::get_if<int64_t>(&keyword.value))
            fits_update_key_lng(file, name, static_cast<LONGLONG>(*whole), comment, &status);
        else
            // Up to 15 significant digits, without trailing zeros.
            fits_update_key_dbl(file, name, std::get<double>(keyword.value), -15, comment, &status);
    }
}

} // namespace corvane::host

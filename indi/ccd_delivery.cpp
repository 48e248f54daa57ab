// A captured frame handed to the base's FITS writer, which sends it as CCD1
// or saves it in the upload directory.
#include "corvane_ccd.h"

#include "messages.h"

#include "host/fits/fits_cards.h"
#include "host/fits/fits_keywords.h"

#include <libindi/inditimer.h>

#include <fitsio.h>

#include <cstring>
#include <vector>

namespace corvane::indi {
namespace {

// How long a finished frame waits for the FITS writer to take the previous
// one out of the chip's buffer, in steps of the retry interval.
constexpr int WriterRetryMs = 10;
constexpr int WriterRetries = 300;

// The FRAME keyword's words, as INDI writes them.
const char *IndiFrameTypeName(host::FrameType type) {
    switch (type) {
    case host::FrameType::Bias:
        return "Bias";
    case host::FrameType::Dark:
        return "Dark";
    case host::FrameType::Flat:
        return "Flat";
    case host::FrameType::Light:
        break;
    }
    return "Light";
}

} // namespace

void CorvaneCCD::Deliver(uint64_t frame, const std::shared_ptr<host::FrameResult> &result, int attempt) {
    if (frame != exposureFrame_)
        return;
    // The previous frame's writer has not yet taken the buffer: wait for it
    // rather than overwrite what it is about to send.
    if (writerPending_ && attempt < WriterRetries) {
        INDI::Timer::singleShot(WriterRetryMs,
                                [this, frame, result, attempt] { Deliver(frame, result, attempt + 1); });
        return;
    }
    exposureFrame_ = 0;
    const host::Frame &image = *result->frame;
    const int width = PrimaryCCD.getSubW() / PrimaryCCD.getBinX();
    const int height = PrimaryCCD.getSubH() / PrimaryCCD.getBinY();
    if (image.image.Width() != width || image.image.Height() != height) {
        Say(INDI::Logger::DBG_ERROR,
            "Exposure failed: the camera's image is " + std::to_string(image.image.Width()) + " x " +
                std::to_string(image.image.Height()) + ", the frame asked for " + std::to_string(width) +
                " x " + std::to_string(height) + "; nothing is delivered.");
        PrimaryCCD.setExposureFailed();
        return;
    }
    {
        std::lock_guard buffer(ccdBufferLock);
        const auto pixels = image.image.Pixels();
        std::memcpy(PrimaryCCD.getFrameBuffer(), pixels.data(), pixels.size_bytes());
        deliveredRecord_ = image.record;
    }
    writerPending_ = true;
    ExposureComplete(&PrimaryCCD);
}

// On the base's FITS writer thread, holding ccdBufferLock.
void CorvaneCCD::addFITSKeywords(INDI::CCDChip *targetChip) {
    INDI::CCD::addFITSKeywords(targetChip);
    writerPending_ = false;
    fitsfile *file = *targetChip->fitsFilePointer();
    int status = 0;
    const std::vector<host::FitsKeyword> keywords = host::CameraKeywords(deliveredRecord_);
    host::UpdateFitsKeywords(file, keywords, status);
    // INDI's own frame type keyword, from the frame's record like IMAGETYP.
    fits_update_key_str(file, "FRAME", IndiFrameTypeName(deliveredRecord_.type), "Frame Type", &status);
    // The base writes the mount's name as soon as one is named, and names the
    // telescope simulator by default. (Emptying the default is no way out:
    // INDI 1.9.9 crashes at start on a saved configuration with no mount name.)
    if (!mountAnswered_) {
        int absent = 0;
        fits_delete_key(file, "TELESCOP", &absent);
    }
    if (status != 0)
        Say(INDI::Logger::DBG_WARNING, "FITS keywords incomplete: cfitsio answered status " +
                                           std::to_string(status) + " writing the camera's keywords.");
}

// Fast exposure would start the next frame from the FITS writer's thread: it
// is not offered, and the writer always goes on to send the image.
bool CorvaneCCD::processFastExposure(INDI::CCDChip *) {
    return true;
}

} // namespace corvane::indi

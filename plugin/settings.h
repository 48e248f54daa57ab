// Acquisition settings: which values the host may give, kept in the state record.
#pragma once

#include <cstdint>

namespace corvane::plugin {

void SetPort(uint16_t port);
bool SetWindow(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
bool SetBinning(int32_t binning);
bool SetPose(double exposureSeconds);
bool SetEmptyingDelay(double seconds);
bool SetReadingDelay(double delay);
void SetUsedUnderNT(bool usedUnderNT);

// Binnings the camera advertises to the host; 3 is taken by SetBinning but not advertised.
bool IsAdvertisedBinning(uint8_t binning);

} // namespace corvane::plugin

// libindidriver supplies main() and the IS* entry points and hands every
// request to the device instances that exist; this is the one.
#include "corvane_ccd.h"

#include <memory>

namespace {
const std::unique_ptr<corvane::indi::CorvaneCCD> ccd = std::make_unique<corvane::indi::CorvaneCCD>();
} // namespace

// A file that sees the camera facts and nothing else: the layers test compiles
// its probes with this file's command, so the facts header must stand alone.
#include "facts/camera_facts.h"

// A plug-in library that exports only its description entries: a host must
// refuse it and name what is missing.
#include <corvane/plugin.h>

extern "C" {

CorvaneBool CORVANE_CALL PluginOpen(void) noexcept {
    return 1;
}
void CORVANE_CALL PluginClose(void) noexcept {}
CorvaneText CORVANE_CALL PluginGetName(void) noexcept {
    return "Partial";
}
CorvaneInt CORVANE_CALL PluginGetXSize(void) noexcept {
    return 768;
}
CorvaneInt CORVANE_CALL PluginGetYSize(void) noexcept {
    return 512;
}
void CORVANE_CALL PluginSetPort(CorvanePort) noexcept {}
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt, CorvaneInt, CorvaneInt, CorvaneInt) noexcept {
    return 1;
}
CorvaneBool CORVANE_CALL PluginStopPose(void) noexcept {
    return 1;
}
}

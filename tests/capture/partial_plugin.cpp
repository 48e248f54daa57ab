// A plug-in library that exports only its description entries: a host must
// refuse it and name what is missing.
#include <corvane/plugin.h>

extern "C" {

CorvaneBool CORVANE_CALL PluginOpen(void) {
    return 1;
}
void CORVANE_CALL PluginClose(void) {}
CorvaneText CORVANE_CALL PluginGetName(void) {
    return "Partial";
}
CorvaneInt CORVANE_CALL PluginGetXSize(void) {
    return 768;
}
CorvaneInt CORVANE_CALL PluginGetYSize(void) {
    return 512;
}
void CORVANE_CALL PluginSetPort(CorvanePort) {}
CorvaneBool CORVANE_CALL PluginSetWindow(CorvaneInt, CorvaneInt, CorvaneInt, CorvaneInt) {
    return 1;
}
CorvaneBool CORVANE_CALL PluginStopPose(void) {
    return 1;
}
}

/* A host written in C: the public header compiles as C, and its types call
 * the library's entries correctly. */
#include <corvane/plugin.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Writes through all seven pointers unchecked, so a caller must hand over seven valid cells. No
   exposure is started in this program, so the checks in main expect none of these values. */
static void CORVANE_CALL Clock(uint16_t *year, uint16_t *month, uint16_t *day, uint16_t *hour,
                               uint16_t *minute, uint16_t *second, uint16_t *millisecond) {
    *year = 2026, *month = 12, *day = 22, *hour = 1, *minute = 2, *second = 3, *millisecond = 4;
}

/* Exit status 0 means every check passed, 1 that the library could not be loaded or a check
   failed, 2 a wrong argument count. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    int failures = 0;
/* Counts the failure and carries on, so that one run reports each check that fails. */
#define CHECK(condition)                                                                                     \
    if (!(condition)) {                                                                                      \
        fprintf(stderr, "failed: %s\n", #condition);                                                         \
        ++failures;                                                                                          \
    }
    /* The header's prototypes give the function pointer types a C host uses. */
    __typeof__(&PluginGetName) getName = (__typeof__(&PluginGetName))dlsym(library, "PluginGetName");
    __typeof__(&PluginGetXPixelSize) pitch =
        (__typeof__(&PluginGetXPixelSize))dlsym(library, "PluginGetXPixelSize");
    __typeof__(&PluginSetWindow) setWindow = (__typeof__(&PluginSetWindow))dlsym(library, "PluginSetWindow");
    __typeof__(&PluginIsAValidBinning) validBinning =
        (__typeof__(&PluginIsAValidBinning))dlsym(library, "PluginIsAValidBinning");
    __typeof__(&PluginSetHourServer) setHourServer =
        (__typeof__(&PluginSetHourServer))dlsym(library, "PluginSetHourServer");
    __typeof__(&PluginGetCCDDateBegin) dateBegin =
        (__typeof__(&PluginGetCCDDateBegin))dlsym(library, "PluginGetCCDDateBegin");
    /* All six pointers are tested before the first call: dlsym gives null for a missing name,
       which raises failures and skips the calls below. */
    CHECK(getName && pitch && setWindow && validBinning && setHourServer && dateBegin);
    if (failures == 0) {
        HourServer server = &Clock;
        CorvaneBool accepted = setWindow(1, 1, 768, 512);
        CorvaneBool refused = setWindow(0, 1, 768, 512);
        uint16_t year = 0, month = 0, day = 0;
        CHECK(strcmp(getName(), "Corvane 12 bits") == 0);
        CHECK(pitch() == 9.0);
        CHECK(accepted == 1 && refused == 0);
        /* The cast narrows 257 to 257 - 256 = 1 before the call, so the entry is asked about
           binning 1. */
        CHECK(validBinning((uint8_t)257) == 1);
        setHourServer(server);
        dateBegin(&year, &month, &day);
        /* The time source is installed but no exposure was started, so the begin date is still the
           initial one and not the 2026 of Clock. */
        CHECK(year == 1899 && month == 12 && day == 30);
    }
    /* The resolved pointers and the string from getName belong to the library, so none may be used
       after this. */
    dlclose(library);
    if (failures == 0)
        printf("C host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}

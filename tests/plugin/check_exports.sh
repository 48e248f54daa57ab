#!/bin/sh
# The dynamic symbol table of a shipped plug-in library holds exactly the 48
# host entries and nothing else defined by the library.
set -eu
library=$1
expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
cat > "$expected" <<'NAMES'
PluginAmpliOff
PluginAmpliOn
PluginCanCutAmpli
PluginClose
PluginGetCCDDateBegin
PluginGetCCDDateEnd
PluginGetCCDTimeBegin
PluginGetCCDTimeEnd
PluginGetDelayToSwitchOffAmpli
PluginGetDelayToSwitchOnAmpli
PluginGetName
PluginGetNbplans
PluginGetSaturationLevel
PluginGetTemperature
PluginGetTypeData
PluginGetXPixelSize
PluginGetXSize
PluginGetYPixelSize
PluginGetYSize
PluginHasAShutter
PluginHasCfgWindow
PluginHasTemperature
PluginIs16Bits
PluginIsAValidBinning
PluginIsConnectedAndOK
PluginIsNotUsedUnderNT
PluginIsUsedUnderNT
PluginNeedCloseShutterDelay
PluginNeedEmptyingDelay
PluginNeedReadingDelay
PluginOpen
PluginReadCCD
PluginSetBinning
PluginSetEmptyingDelay
PluginSetHourServer
PluginSetPCMinusUT
PluginSetPort
PluginSetPose
PluginSetReadingDelay
PluginSetShutterCloseDelay
PluginSetTemperature
PluginSetWindow
PluginShowCfgWindow
PluginShutterClosed
PluginShutterOpen
PluginShutterSynchro
PluginStartPose
PluginStopPose
NAMES
nm -D --defined-only "$library" | awk '{print $NF}' | LC_ALL=C sort > "$actual"
if ! diff -u "$expected" "$actual"; then
    echo "$library: its exports differ from the 48 host entries (- missing, + extra)" >&2
    exit 1
fi
echo "$library: exactly the 48 host entries"

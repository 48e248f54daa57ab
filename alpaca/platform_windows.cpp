// What differs on Windows: the application-data folder, the computer's name,
// the parallel ports the Device Manager knows, Ctrl+C and closing the console.
#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
#include <shlobj.h>

#include <csignal>
#include <cwchar>

namespace corvane::alpaca {
namespace {

HANDLE stopEvent = nullptr;
volatile LONG stopSignal = 0;

// Runs on a thread of its own that the system starts. Ctrl+C and Ctrl+Break
// leave the process to stop by itself; after closing the console, logging off
// or shutting down the system ends the process once this returns, so it waits
// here (the system allows a few seconds) while main stops the server.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    InterlockedExchange(&stopSignal, event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    SetEvent(stopEvent);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// The I/O ranges of one device as the system allocated them.
void AddPortsOf(DEVINST device, std::vector<uint16_t> &ports) {
    LOG_CONF configuration = 0;
    if (CM_Get_First_Log_Conf(&configuration, device, ALLOC_LOG_CONF) != CR_SUCCESS &&
        CM_Get_First_Log_Conf(&configuration, device, BOOT_LOG_CONF) != CR_SUCCESS)
        return;
    RES_DES descriptor = 0;
    RESOURCEID kind = 0;
    // The first I/O range is the port's three registers; a second is its
    // extended (ECP) registers, which the camera does not use.
    if (CM_Get_Next_Res_Des(&descriptor, configuration, ResType_IO, &kind, 0) == CR_SUCCESS) {
        IO_RESOURCE range{};
        if (CM_Get_Res_Des_Data(descriptor, &range, sizeof range, 0) == CR_SUCCESS &&
            range.IO_Header.IOD_Alloc_Base > 0 && range.IO_Header.IOD_Alloc_Base <= 0xFFFF)
            ports.push_back(static_cast<uint16_t>(range.IO_Header.IOD_Alloc_Base));
        CM_Free_Res_Des_Handle(descriptor);
    }
    CM_Free_Log_Conf_Handle(configuration);
}

} // namespace

std::optional<std::filesystem::path> UserConfigDirectory(std::string &error) {
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder) ==
        S_OK)
        return std::filesystem::path(folder);
    error = "Windows names no application-data folder for this user";
    return std::nullopt;
}

std::string MachineName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length))
        return {};
    return std::string(name, length);
}

std::vector<uint16_t> SystemParallelPorts() {
    std::vector<uint16_t> ports;
    // The Ports (COM & LPT) class; its LPT members are the parallel ports.
    static const GUID PortsClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    const HDEVINFO devices = SetupDiGetClassDevsW(&PortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        const HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[32] = {};
        DWORD size = sizeof name - sizeof name[0];
        DWORD type = 0;
        const bool parallel = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                               reinterpret_cast<BYTE *>(name), &size) == ERROR_SUCCESS &&
                              type == REG_SZ && std::wcsncmp(name, L"LPT", 3) == 0;
        RegCloseKey(key);
        if (parallel)
            AddPortsOf(device.DevInst, ports);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return ports;
}

void HoldStopSignals() {
    // Auto-reset: each signal wakes one wait, so that a second one is seen.
    stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

int WaitForStopSignal() {
    WaitForSingleObject(stopEvent, INFINITE);
    const LONG signal = InterlockedCompareExchange(&stopSignal, 0, 0);
    return signal != 0 ? static_cast<int>(signal) : SIGTERM;
}

void RequestStop() {
    SetEvent(stopEvent);
}

} // namespace corvane::alpaca

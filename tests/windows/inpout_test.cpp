// The hardware corvane.dll where the process may not run in and out (wine, or
// NT without a permission driver): its way to the port through inpout32.dll.
//
//   corvane-inpout-test WORKDIR
//
// WORKDIR is an empty folder of the test's own. For each case the test puts a
// copy of corvane.dll in a folder of its own there, with or without a stand-in
// inpout32.dll beside it (inpout_double.cpp) and in the system directory, and
// takes a small capture through it. The accesses that reach the camera behind
// a working stand-in must be exactly those of the same capture on the virtual
// camera linked into this program: one Inp32 or Out32 call per register
// access, nothing added, in the same order. A refusing stand-in must see no
// port call at all. A stand-in in the current directory or on the PATH must
// never be loaded.
//
// Exit code 0 when every check passed, 1 with one line per failed check, 2 when
// the test could not be set up.
#include "inpout_double.h"

#include "virtual_camera.h"
#include <corvane/plugin.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

int failures = 0;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void
Fail(const char *format, ...) {
    ++failures;
    va_list arguments;
    va_start(arguments, format);
    std::fputs("FAIL: ", stdout);
    std::vprintf(format, arguments);
    std::fputc('\n', stdout);
    va_end(arguments);
}

std::string Narrow(const std::wstring &text) {
    std::string out;
    for (const wchar_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::wstring Join(const std::wstring &folder, const std::wstring &name) {
    return folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

std::wstring FolderOf(const std::wstring &path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return FolderOf(std::wstring(path, length));
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, length);
}

bool Exists(const std::wstring &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The files this test copies, all beside it in the build's bin folder.
const std::wstring CameraDouble = L"corvane-test-inpout-camera.dll";
const std::wstring LegacyDouble = L"corvane-test-inpout-legacy.dll";
const std::wstring ClosedDouble = L"corvane-test-inpout-closed.dll";
const std::wstring PartialDouble = L"corvane-test-inpout-partial.dll";
const std::wstring InpOut = L"inpout32.dll";

bool CopyBeside(const std::wstring &file, const std::wstring &folder, const std::wstring &name) {
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring target = Join(folder, name);
    if (!CopyFileW(Join(ProgramFolder(), file).c_str(), target.c_str(), FALSE)) {
        std::printf("cannot copy %s to %s (error %lu)\n", Narrow(file).c_str(), Narrow(target).c_str(),
                    GetLastError());
        return false;
    }
    return true;
}

template <typename Entry> Entry Resolve(HMODULE module, const char *name) {
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A stand-in held by this test as well, so that its counters and record can be
// read after corvane.dll has let go of it. Loading it by the same full path as
// corvane.dll does gives the same module.
struct Double {
    std::wstring path;
    HMODULE module = nullptr;

    // An empty path stands for no stand-in: every count is 0.
    explicit Double(std::wstring where) : path(std::move(where)) {
        if (path.empty())
            return;
        module = LoadLibraryW(path.c_str());
        if (module == nullptr)
            Fail("cannot load the stand-in %s (error %lu)", Narrow(path).c_str(), GetLastError());
    }
    ~Double() {
        if (module != nullptr)
            FreeLibrary(module);
    }
    Double(const Double &) = delete;
    Double &operator=(const Double &) = delete;

    uint32_t Calls(InpOutEntry entry) const {
        const auto calls = Resolve<InpOutDoubleCallsEntry>(module, "InpOutDoubleCalls");
        return calls != nullptr ? calls(entry) : 0;
    }
    uint32_t PortCalls() const { return Calls(InpOutInp32) + Calls(InpOutOut32); }
    void StartTrace(uint32_t limit) const {
        if (const auto start = Resolve<InpOutDoubleStartTraceEntry>(module, "InpOutDoubleStartTrace"))
            start(limit);
    }
    std::vector<InpOutAccess> Trace() const {
        std::vector<InpOutAccess> accesses(TraceLimit);
        const auto trace = Resolve<InpOutDoubleTraceEntry>(module, "InpOutDoubleTrace");
        accesses.resize(trace != nullptr ? trace(accesses.data(), TraceLimit) : 0);
        return accesses;
    }
    static constexpr uint32_t TraceLimit = 4096;
};

// The entries of one plug-in library, resolved by name.
struct Plugin {
    decltype(&PluginSetPort) setPort;
    decltype(&PluginSetWindow) setWindow;
    decltype(&PluginSetBinning) setBinning;
    decltype(&PluginSetPose) setPose;
    decltype(&PluginSetEmptyingDelay) setEmptyingDelay;
    decltype(&PluginSetReadingDelay) setReadingDelay;
    decltype(&PluginIsUsedUnderNT) usedUnderNT;
    decltype(&PluginStartPose) startPose;
    decltype(&PluginReadCCD) readCCD;
    decltype(&PluginStopPose) stopPose;

    bool Complete() const {
        return setPort && setWindow && setBinning && setPose && setEmptyingDelay && setReadingDelay &&
               usedUnderNT && startPose && readCCD && stopPose;
    }
};

Plugin Entries(HMODULE module) {
    return {Resolve<decltype(&PluginSetPort)>(module, "PluginSetPort"),
            Resolve<decltype(&PluginSetWindow)>(module, "PluginSetWindow"),
            Resolve<decltype(&PluginSetBinning)>(module, "PluginSetBinning"),
            Resolve<decltype(&PluginSetPose)>(module, "PluginSetPose"),
            Resolve<decltype(&PluginSetEmptyingDelay)>(module, "PluginSetEmptyingDelay"),
            Resolve<decltype(&PluginSetReadingDelay)>(module, "PluginSetReadingDelay"),
            Resolve<decltype(&PluginIsUsedUnderNT)>(module, "PluginIsUsedUnderNT"),
            Resolve<decltype(&PluginStartPose)>(module, "PluginStartPose"),
            Resolve<decltype(&PluginReadCCD)>(module, "PluginReadCCD"),
            Resolve<decltype(&PluginStopPose)>(module, "PluginStopPose")};
}

// The entries of the virtual camera linked into this program.
constexpr Plugin Linked{
    &PluginSetPort,         &PluginSetWindow,     &PluginSetBinning, &PluginSetPose, &PluginSetEmptyingDelay,
    &PluginSetReadingDelay, &PluginIsUsedUnderNT, &PluginStartPose,  &PluginReadCCD, &PluginStopPose};

// What a small capture did: a 4 x 3 window, so every access fits a record.
constexpr int Width = 4;
constexpr int Height = 3;

struct Outcome {
    bool started = false;
    bool read = false;
    uint16_t pixels[Height][Width] = {};
};

Outcome Capture(const Plugin &plugin, bool declareNT = true) {
    Outcome outcome;
    plugin.setPort(0x378);
    if (!plugin.setWindow(101, 201, 100 + Width, 200 + Height) || !plugin.setBinning(1) ||
        !plugin.setPose(0.05) || !plugin.setEmptyingDelay(0.01) || !plugin.setReadingDelay(1.0)) {
        Fail("a capture setting was refused");
        return outcome;
    }
    if (declareNT)
        plugin.usedUnderNT();
    outcome.started = plugin.startPose() != 0;
    // Well past the exposure's end, so the readout finds the first pixel waiting
    // and its accesses do not depend on how fast this machine is.
    Sleep(300);
    uint16_t *rows[Height];
    for (int y = 0; y < Height; ++y)
        rows[y] = outcome.pixels[y];
    uint16_t **image = rows;
    outcome.read = plugin.readCCD(&image) != 0;
    plugin.stopPose();
    return outcome;
}

bool SamePixels(const Outcome &a, const Outcome &b) {
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            if (a.pixels[y][x] != b.pixels[y][x])
                return false;
        }
    }
    return true;
}

// The reference: the same capture on the virtual camera linked in, traced.
struct Reference {
    Outcome outcome;
    std::vector<corvane::sim::PortAccess> accesses;
};

Reference TakeReference() {
    Reference reference;
    corvane::sim::StartTrace(Double::TraceLimit);
    reference.outcome = Capture(Linked);
    corvane::sim::StopTrace();
    reference.accesses = corvane::sim::Trace();
    if (!reference.outcome.started || !reference.outcome.read)
        Fail("the reference capture on the linked virtual camera failed");
    if (reference.accesses.size() >= Double::TraceLimit)
        Fail("the reference capture made more accesses than a record holds");
    return reference;
}

void ExpectSameAccesses(const char *name, const std::vector<InpOutAccess> &got,
                        const std::vector<corvane::sim::PortAccess> &expected) {
    if (got.size() != expected.size())
        Fail("%s: %lu accesses reached the camera through inpout32, the capture makes %lu", name,
             static_cast<unsigned long>(got.size()), static_cast<unsigned long>(expected.size()));
    const size_t common = got.size() < expected.size() ? got.size() : expected.size();
    for (size_t i = 0; i < common; ++i) {
        const InpOutAccess &g = got[i];
        const corvane::sim::PortAccess &e = expected[i];
        if ((g.write != 0) != e.write || g.address != e.address || g.value != e.value) {
            Fail("%s: access %lu is %s 0x%X = 0x%02X, expected %s 0x%X = 0x%02X", name,
                 static_cast<unsigned long>(i), g.write ? "Out32" : "Inp32", g.address, g.value,
                 e.write ? "Out32" : "Inp32", e.address, e.value);
            return;
        }
    }
}

class Folders {
  public:
    explicit Folders(std::wstring root) : root_(std::move(root)) {}
    std::wstring Make(const wchar_t *name) const {
        const std::wstring folder = Join(root_, name);
        CreateDirectoryW(folder.c_str(), nullptr);
        return folder;
    }

  private:
    std::wstring root_;
};

// inpout32.dll in the system directory: placed by a case, removed after it.
// This test's wine prefix is its own; a copy left by an interrupted run is
// removed before the first case.
void RemoveFromSystem() {
    const std::wstring path = Join(SystemFolder(), InpOut);
    // corvane.dll keeps a working inpout32 for the rest of the process; its
    // copy of corvane.dll is gone by now, so its reference can be dropped.
    for (int i = 0; i < 16 && GetModuleHandleW(path.c_str()) != nullptr; ++i)
        FreeLibrary(GetModuleHandleW(path.c_str()));
    if (Exists(path) && !DeleteFileW(path.c_str()))
        Fail("cannot remove %s (error %lu)", Narrow(path).c_str(), GetLastError());
}

// A stand-in in the current directory and another on the PATH, none beside
// corvane.dll or in the system directory: neither may be loaded. Runs first,
// while no module of that name is in the process.
void CheckCurrentDirectoryAndPath(const Folders &folders) {
    const std::wstring alone = folders.Make(L"alone");
    const std::wstring current = folders.Make(L"current");
    const std::wstring onPath = folders.Make(L"on-path");
    if (!CopyBeside(L"corvane.dll", alone, L"corvane.dll") || !CopyBeside(CameraDouble, current, InpOut) ||
        !CopyBeside(CameraDouble, onPath, InpOut)) {
        Fail("current directory and PATH: setup failed");
        return;
    }
    wchar_t previousDirectory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previousDirectory);
    wchar_t previousPath[32767];
    const DWORD pathLength = GetEnvironmentVariableW(L"PATH", previousPath, 32767);
    const std::wstring path = onPath + L";" + std::wstring(previousPath, pathLength);
    SetCurrentDirectoryW(current.c_str());
    SetEnvironmentVariableW(L"PATH", path.c_str());

    const HMODULE corvane = LoadLibraryW(Join(alone, L"corvane.dll").c_str());
    if (corvane == nullptr) {
        Fail("current directory and PATH: cannot load corvane.dll (error %lu)", GetLastError());
    } else {
        const Outcome outcome = Capture(Entries(corvane));
        if (outcome.started || outcome.read)
            Fail("current directory and PATH: the capture ran with no inpout32 beside corvane.dll or in the "
                 "system directory");
        if (GetModuleHandleW(InpOut.c_str()) != nullptr)
            Fail("current directory and PATH: corvane.dll loaded an inpout32.dll from the current directory "
                 "or the PATH");
        FreeLibrary(corvane);
    }
    // The stand-ins were where a load by bare name finds them: the check above meant something.
    const HMODULE bare = LoadLibraryW(InpOut.c_str());
    if (bare == nullptr)
        Fail("current directory and PATH: a load by bare name did not find the planted inpout32.dll either");
    else
        FreeLibrary(bare);

    SetCurrentDirectoryW(previousDirectory);
    SetEnvironmentVariableW(L"PATH", std::wstring(previousPath, pathLength).c_str());
    std::printf("current directory and PATH: not searched\n");
}

// Where the stand-ins sit, and what corvane.dll must make of it.
struct Case {
    const char *name;
    const wchar_t *folder;
    const std::wstring *beside; // copied beside corvane.dll as inpout32.dll, or none
    const std::wstring *system; // copied into the system directory, or none
    bool captures;              // the capture runs, through the stand-in that is expected to serve it
    bool declareNT;             // else the readout asks to mask interrupts, which this route never does
};

const Case Cases[] = {
    {"camera beside", L"beside", &CameraDouble, nullptr, true, true},
    {"NT not declared", L"undeclared", &CameraDouble, nullptr, true, false},
    {"older inpout32 without IsInpOutDriverOpen", L"legacy", &LegacyDouble, nullptr, true, true},
    {"driver not open", L"closed", &ClosedDouble, nullptr, false, true},
    {"Inp32 missing", L"partial", &PartialDouble, nullptr, false, true},
    {"camera in the system directory", L"system", nullptr, &CameraDouble, true, true},
    {"the one beside decides, not the system directory's", L"both", &ClosedDouble, &CameraDouble, false,
     true},
    {"no inpout32 at all", L"none", nullptr, nullptr, false, true},
};

void CheckCase(const Case &c, const Folders &folders, const Reference &reference) {
    const std::wstring folder = folders.Make(c.folder);
    if (!CopyBeside(L"corvane.dll", folder, L"corvane.dll") ||
        (c.beside != nullptr && !CopyBeside(*c.beside, folder, InpOut)) ||
        (c.system != nullptr && !CopyBeside(*c.system, SystemFolder(), InpOut))) {
        Fail("%s: setup failed", c.name);
        return;
    }
    {
        Double beside(c.beside != nullptr ? Join(folder, InpOut) : std::wstring());
        Double system(c.system != nullptr ? Join(SystemFolder(), InpOut) : std::wstring());
        const Double *serving = c.beside != nullptr ? &beside : c.system != nullptr ? &system : nullptr;
        const uint32_t besideCallsBefore = beside.PortCalls();
        const uint32_t systemCallsBefore = system.PortCalls();
        const uint32_t queriesBefore = beside.Calls(InpOutDriverQuery);
        if (serving != nullptr)
            serving->StartTrace(Double::TraceLimit);

        const HMODULE corvane = LoadLibraryW(Join(folder, L"corvane.dll").c_str());
        if (corvane == nullptr) {
            Fail("%s: cannot load corvane.dll (error %lu)", c.name, GetLastError());
            return;
        }
        const Plugin plugin = Entries(corvane);
        if (!plugin.Complete()) {
            Fail("%s: corvane.dll lacks an entry", c.name);
            FreeLibrary(corvane);
            return;
        }
        const Outcome outcome = Capture(plugin, c.declareNT);
        FreeLibrary(corvane);

        if (c.captures) {
            if (!outcome.started || !outcome.read)
                Fail("%s: the capture was refused (start %s, readout %s)", c.name,
                     outcome.started ? "accepted" : "refused", outcome.read ? "accepted" : "refused");
            else if (!SamePixels(outcome, reference.outcome))
                Fail("%s: the image differs from the virtual camera's", c.name);
            ExpectSameAccesses(c.name, serving->Trace(), reference.accesses);
        } else {
            if (outcome.started || outcome.read)
                Fail("%s: the capture ran (start %s, readout %s), expected both refused", c.name,
                     outcome.started ? "accepted" : "refused", outcome.read ? "accepted" : "refused");
            if (beside.PortCalls() != besideCallsBefore)
                Fail("%s: %lu Inp32/Out32 calls reached the inpout32 beside corvane.dll, expected none",
                     c.name, static_cast<unsigned long>(beside.PortCalls() - besideCallsBefore));
        }
        if (c.beside == &ClosedDouble && beside.Calls(InpOutDriverQuery) == queriesBefore)
            Fail("%s: corvane.dll never asked IsInpOutDriverOpen", c.name);
        if (c.beside != nullptr && system.PortCalls() != systemCallsBefore)
            Fail("%s: the inpout32 in the system directory was used though one sits beside corvane.dll",
                 c.name);
        std::printf("%s: %s\n", c.name, outcome.started ? "captured" : "refused");
    }
    if (c.system != nullptr)
        RemoveFromSystem();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WORKDIR\n", argc > 0 ? argv[0] : "corvane-inpout-test");
        return 2;
    }
    wchar_t root[MAX_PATH];
    std::wstring given;
    for (const char *c = argv[1]; *c != '\0'; ++c)
        given.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    const DWORD rootLength = GetFullPathNameW(given.c_str(), MAX_PATH, root, nullptr);
    if (rootLength == 0 || rootLength >= MAX_PATH || !CreateDirectoryW(root, nullptr)) {
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            std::printf("cannot make the work folder %s\n", argv[1]);
            return 2;
        }
    }
    for (const std::wstring *file : {&CameraDouble, &LegacyDouble, &ClosedDouble, &PartialDouble}) {
        if (!Exists(Join(ProgramFolder(), *file))) {
            std::printf("%s was not built beside this program\n", Narrow(*file).c_str());
            return 2;
        }
    }
    RemoveFromSystem();

    const Folders folders{std::wstring(root, rootLength)};
    CheckCurrentDirectoryAndPath(folders);
    const Reference reference = TakeReference();
    std::printf("reference capture: %lu port accesses\n",
                static_cast<unsigned long>(reference.accesses.size()));
    for (const Case &c : Cases)
        CheckCase(c, folders, reference);
    RemoveFromSystem();

    if (failures != 0) {
        std::printf("%d checks failed\n", failures);
        return 1;
    }
    std::printf("all inpout32 checks passed\n");
    return 0;
}

#include "platform/module.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/unload_handlers.h"
#include "platform/win32/unload.h"

namespace ternlink::platform {

namespace {
UnloadHandlers unloadHandlers;
std::atomic<bool> unloading{false};
}  // namespace

bool win32::Unloading() { return unloading.load(); }

std::string ModuleDirectory() {
    // The allocation base of the region that holds one of this library's functions
    // is the library's module handle; without it the executable's path is used.
    HMODULE module = nullptr;
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(&ModuleDirectory), &info, sizeof info) != 0) {
        module = static_cast<HMODULE>(info.AllocationBase);
    }
    char path[256] = {};
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return {};
    }
    char drive[3] = {};
    char dir[256] = {};
    char name[256] = {};
    char ext[256] = {};
    if (_splitpath_s(path, drive, sizeof drive, dir, sizeof dir, name, sizeof name, ext, sizeof ext) != 0) {
        return {};
    }
    return std::string(drive) + dir;
}

void AtLibraryUnload(void (*handler)()) { unloadHandlers.Add(handler); }

}  // namespace ternlink::platform

namespace {

// FreeLibrary: the application goes on, so everything the library started is stopped
// and freed here, under the loader lock. A thread of the library that ends from now on
// parks instead of exiting, and its join returns on the park (see thread.cpp); once
// every device is gone the parked threads are sent on their way out.
//
// WSACleanup may unload Winsock's helper DLLs, which the system's guidance advises
// against inside DllMain. It runs here, the one place where the library knows it is
// done with Winsock, after every thread of the library has parked, so no thread of
// the library is inside Winsock; FreeLibrary of a DLL from DllMain on the same thread
// re-enters the loader lock rather than waiting for it.
void UnloadWhileRunning() {
    using namespace ternlink::platform;
    win32::PrepareParking();
    unloading = true;
    unloadHandlers.RunAll();
    SocketCleanupAtUnload();
    win32::EndParkedThreads();
}

}  // namespace

// The library's load hook does nothing but turn off per-thread notifications; at
// unload it frees what the library started when the process goes on. At process exit
// (reserved is not null) every other thread has already been ended by the system,
// possibly inside a lock of the library, so nothing that could wait is run: the
// system takes back the sockets, memory and timer period, and the log file is
// flushed after every line.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        UnloadWhileRunning();
    }
    return TRUE;
}

// What the Win32 backend's files share about the unloading of the library.
#pragma once

namespace ternlink::platform {

// Releases Winsock if this library started it; called once the last device is gone.
void SocketCleanupAtUnload();

namespace win32 {
// True from the moment FreeLibrary unloads the DLL.
bool Unloading();

// Frees the calling thread's ThreadScratch buffer.
void FreeThreadScratch();

// Makes the code that threads park in during an unload (see thread.cpp). Called
// first at unload.
void PrepareParking();

// Ends the threads that an unload's joins left parked (see thread.cpp): each gets
// ExitThread as an APC and ends once the loader lock is free. Called last at unload.
void EndParkedThreads();
}  // namespace win32

}  // namespace ternlink::platform

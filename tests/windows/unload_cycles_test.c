/* Loads and unloads TERNLINK.dll again and again with devices started and frames
 * flowing: each cycle loads the DLL, starts a TCP client on the simulator that
 * listens at 127.0.0.1:CLIENT_PORT and a TCP server on SERVER_PORT that a second
 * simulator connects to, waits until both receive frames and calls FreeLibrary, which
 * must return promptly with the DLL gone; then the process's thread count must come
 * back to what it was before the first load. Every second cycle closes the client
 * before the unload, so unloads with one and with two started devices alternate, and
 * every cycle after the first is a load after such an unload. Exit status 0 when every
 * cycle held; each prints one line of figures.
 *
 *   unload_cycles_test CLIENT_PORT SERVER_PORT CYCLES
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
/* After windows.h, which it needs. */
#include <tlhelp32.h>

#include "ternlink.h"

typedef YCANDeviceHandle (*OpenFn)(uint32_t, uint32_t, uint32_t);
typedef uint32_t (*CloseFn)(YCANDeviceHandle);
typedef YCANChannelHandle (*InitFn)(YCANDeviceHandle, uint32_t, const void*);
typedef uint32_t (*StartFn)(YCANChannelHandle);
typedef uint32_t (*ReceiveFn)(YCANChannelHandle, tagYCANRxFrame*, uint32_t, int32_t);
typedef uint32_t (*ReferenceFn)(uint32_t, uint32_t, uint32_t, uint32_t, void*);

enum { kType = 48, kClient = 0, kServer = 1 };
static const DWORD kFramesWaitMs = 15000;
static const DWORD kUnloadWaitMs = 10000;
static const DWORD kThreadsWaitMs = 10000;

static int ThreadCount(void) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    return count;
}

/* Frames received on the channel within the time; stops at the first batch. */
static uint32_t ReceiveSome(ReceiveFn receive, YCANChannelHandle ch) {
    static tagYCANRxFrame rx[64];
    const ULONGLONG deadline = GetTickCount64() + kFramesWaitMs;
    while (GetTickCount64() < deadline) {
        uint32_t n = receive(ch, rx, 64, 100);
        if (n > 0) {
            return n;
        }
    }
    return 0;
}

static DWORD WINAPI FreeOnThread(void* module) { return FreeLibrary((HMODULE)module) ? 0 : 1; }

/* FreeLibrary on a thread of its own, waited for within the time; true when it
 * returned and the DLL is gone. */
static int Unload(HMODULE dll) {
    HANDLE thread = CreateThread(NULL, 0, FreeOnThread, dll, 0, NULL);
    if (thread == NULL) {
        return 0;
    }
    const int returned = WaitForSingleObject(thread, kUnloadWaitMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return returned && GetModuleHandleA("TERNLINK.dll") == NULL;
}

typedef void (*AnyFn)(void);
static AnyFn Export(HMODULE dll, const char* name) { return (AnyFn)GetProcAddress(dll, name); }

/* One cycle; 0 when all of it held. */
static int Cycle(int cycle, uint16_t clientPort, uint16_t serverPort, int threadsAtStart) {
    HMODULE dll = LoadLibraryA("TERNLINK.dll");
    if (dll == NULL) {
        fprintf(stderr, "cycle %d: LoadLibrary failed, error %lu\n", cycle, GetLastError());
        return 1;
    }
    OpenFn open = (OpenFn)Export(dll, "YCAN_OpenDevice");
    CloseFn close = (CloseFn)Export(dll, "YCAN_CloseDevice");
    InitFn initCan = (InitFn)Export(dll, "YCAN_InitCAN");
    StartFn start = (StartFn)Export(dll, "YCAN_StartCAN");
    ReceiveFn receive = (ReceiveFn)Export(dll, "YCAN_Receive");
    ReferenceFn setRef = (ReferenceFn)Export(dll, "YCAN_SetReference");
    char ip[] = "127.0.0.1";
    uint32_t serverMode = YCAN_WORK_MODE_SERVER;

    YCANDeviceHandle client = open(kType, kClient, 0);
    setRef(kType, kClient, 0, YCAN_REF_DEST_IP, ip);
    setRef(kType, kClient, 0, YCAN_REF_DEST_PORT, &clientPort);
    YCANChannelHandle clientChannel = initCan(client, 0, NULL);
    const uint32_t clientStarted = start(clientChannel);

    YCANDeviceHandle server = open(kType, kServer, 0);
    setRef(kType, kServer, 0, YCAN_REF_SRC_PORT, &serverPort);
    setRef(kType, kServer, 0, YCAN_REF_WORK_MODE, &serverMode);
    YCANChannelHandle serverChannel = initCan(server, 0, NULL);
    const uint32_t serverStarted = start(serverChannel);

    const uint32_t clientFrames = clientStarted == 1 ? ReceiveSome(receive, clientChannel) : 0;
    const uint32_t serverFrames = serverStarted == 1 ? ReceiveSome(receive, serverChannel) : 0;
    const int closedFirst = cycle % 2 == 1;
    if (closedFirst) {
        close(client);
    }
    const int threadsStarted = ThreadCount();

    const ULONGLONG before = GetTickCount64();
    const int unloaded = Unload(dll);
    const ULONGLONG took = GetTickCount64() - before;
    int threads = ThreadCount();
    const ULONGLONG deadline = GetTickCount64() + kThreadsWaitMs;
    while (threads != threadsAtStart && GetTickCount64() < deadline) {
        Sleep(10);
        threads = ThreadCount();
    }
    printf(
        "cycle %d: client %s %u frames, server %s %u frames, %d threads, %s FreeLibrary %s in %llu ms, "
        "threads back to %d (at start %d)\n",
        cycle, clientStarted == 1 ? "started," : "NOT started,", clientFrames,
        serverStarted == 1 ? "started," : "NOT started,", serverFrames, threadsStarted,
        closedFirst ? "client closed," : "both started,", unloaded ? "returned" : "DID NOT return",
        (unsigned long long)took, threads, threadsAtStart);
    fflush(stdout);
    return clientFrames > 0 && serverFrames > 0 && unloaded && threads == threadsAtStart ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: unload_cycles_test CLIENT_PORT SERVER_PORT CYCLES\n");
        return 2;
    }
    const uint16_t clientPort = (uint16_t)atoi(argv[1]);
    const uint16_t serverPort = (uint16_t)atoi(argv[2]);
    const int cycles = atoi(argv[3]);
    const int threadsAtStart = ThreadCount();
    int failed = 0;
    for (int cycle = 0; cycle < cycles && failed == 0; ++cycle) {
        failed = Cycle(cycle, clientPort, serverPort, threadsAtStart);
    }
    if (failed == 0) {
        printf("unload_cycles_test: %d cycles passed\n", cycles);
    }
    return failed;
}

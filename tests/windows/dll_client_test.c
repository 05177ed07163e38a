/* Loads TERNLINK.dll at run time the way an application without its import library
 * does, resolves every export by name and by ordinal, runs a TCP client against the
 * simulator at 127.0.0.1:PORT (identity, 1000 frames received in order, 61 frames
 * transmitted, which go out as packets of 60 and 1) and unloads the DLL with the device still
 * started. Exit status 0 when all of it held.
 *
 *   dll_client_test PORT
 *
 * The simulator is expected to send 1000 classic frames on channel 0 once connected
 * (ternlink-sim --traffic can --count 1000).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "ternlink.h"

static const struct {
    int ordinal;
    const char* name;
} kExports[] = {
#include "export_table.h"
};
enum { kExportCount = sizeof kExports / sizeof kExports[0], kType = 48, kIndex = 0, kFrames = 1000 };

typedef YCANDeviceHandle (*OpenFn)(uint32_t, uint32_t, uint32_t);
typedef YCANChannelHandle (*InitFn)(YCANDeviceHandle, uint32_t, const void*);
typedef uint32_t (*StartFn)(YCANChannelHandle);
typedef uint32_t (*InfFn)(YCANDeviceHandle, tagYCAN_DEVICE_INF*);
typedef uint32_t (*ReceiveFn)(YCANChannelHandle, tagYCANRxFrame*, uint32_t, int32_t);
typedef uint32_t (*TransmitFn)(YCANChannelHandle, const tagYCANTxFrame*, uint32_t);
typedef uint32_t (*ReferenceFn)(uint32_t, uint32_t, uint32_t, uint32_t, void*);

static int failures = 0;

static void Check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "dll_client_test: FAILED: %s\n", what);
        ++failures;
    }
}

/* A listed export; void (*)(void) is the generic function type that converts to any. */
typedef void (*AnyFn)(void);
static AnyFn Export(HMODULE dll, const char* name) {
    for (int i = 0; i < kExportCount; ++i) {
        if (strcmp(kExports[i].name, name) == 0) {
            return (AnyFn)GetProcAddress(dll, name);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dll_client_test PORT\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);

    HMODULE dll = LoadLibraryA("TERNLINK.dll");
    if (dll == NULL) {
        fprintf(stderr, "dll_client_test: LoadLibrary failed, error %lu\n", GetLastError());
        return 1;
    }
    for (int i = 0; i < kExportCount; ++i) {
        FARPROC byName = GetProcAddress(dll, kExports[i].name);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
        if (byName == NULL || byName != byOrdinal) {
            fprintf(stderr, "dll_client_test: FAILED: %s by name and ordinal %d\n", kExports[i].name,
                    kExports[i].ordinal);
            ++failures;
        }
    }
    Check(GetProcAddress(dll, MAKEINTRESOURCEA(kExportCount + 1)) == NULL, "no ordinal past the table");

    OpenFn open = (OpenFn)Export(dll, "YCAN_OpenDevice");
    InitFn initCan = (InitFn)Export(dll, "YCAN_InitCAN");
    StartFn startCan = (StartFn)Export(dll, "YCAN_StartCAN");
    InfFn deviceInf = (InfFn)Export(dll, "YCAN_GetDeviceInf");
    ReceiveFn receive = (ReceiveFn)Export(dll, "YCAN_Receive");
    TransmitFn transmit = (TransmitFn)Export(dll, "YCAN_Transmit");
    ReferenceFn setRef = (ReferenceFn)Export(dll, "YCAN_SetReference");
    if (!open || !initCan || !startCan || !deviceInf || !receive || !transmit || !setRef) {
        fprintf(stderr, "dll_client_test: exports missing\n");
        return 1;
    }

    YCANDeviceHandle dev = open(kType, kIndex, 0);
    char ip[] = "127.0.0.1";
    Check(dev != 0, "open");
    Check(setRef(kType, kIndex, 0, YCAN_REF_DEST_IP, ip) == 1, "destination address");
    Check(setRef(kType, kIndex, 0, YCAN_REF_DEST_PORT, &port) == 1, "destination port");
    YCANChannelHandle ch = initCan(dev, 0, NULL);
    if (startCan(ch) != 1) {
        fprintf(stderr, "dll_client_test: could not connect to 127.0.0.1:%u\n", port);
        return 1;
    }

    tagYCAN_DEVICE_INF inf;
    memset(&inf, 0, sizeof inf);
    Check(deviceInf(dev, &inf) == 1, "device information");
    Check(inf.canChannels > 0, "the device reports its channels");

    static tagYCANRxFrame rx[256];
    uint32_t got = 0;
    int inOrder = 1;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (got < kFrames && GetTickCount64() < deadline) {
        uint32_t n = receive(ch, rx, 256, 100);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* d = rx[i].frame.data;
            uint32_t seq = ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
            inOrder = inOrder && seq == got + i;
        }
        got += n;
    }
    printf("received %u frames%s\n", got, inOrder ? " in order" : ", NOT in order");
    Check(got == kFrames && inOrder, "1000 frames received in order");

    /* One frame, then 61, which go out as packets of 60 and 1; the simulator's log of
     * the packets it received shows the split (scripts/ci/50-windows.sh checks it). */
    static tagYCANTxFrame tx[61];
    memset(tx, 0, sizeof tx);
    for (int i = 0; i < 61; ++i) {
        tx[i].frame.id = 0x100 + i;
        tx[i].frame.length = 8;
        tx[i].frame.data[0] = (uint8_t)i;
    }
    Check(transmit(ch, tx, 1) == 1, "one frame transmitted");
    Check(transmit(ch, tx, 61) == 61, "61 frames transmitted");

    /* Unload with the device started: the DLL must stop and free it and really go. */
    const ULONGLONG start = GetTickCount64();
    Check(FreeLibrary(dll) != 0, "FreeLibrary");
    const ULONGLONG took = GetTickCount64() - start;
    printf("FreeLibrary with the device started took %llu ms\n", (unsigned long long)took);
    Check(GetModuleHandleA("TERNLINK.dll") == NULL, "the DLL is unloaded");
    Check(took < 5000, "the unload ends promptly");

    if (failures == 0) {
        printf("dll_client_test: passed\n");
    }
    return failures == 0 ? 0 : 1;
}

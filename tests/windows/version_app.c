/* The smallest application: built with the README's MinGW command against the build
 * tree, run against the installed DLL. Prints the version it was built with and the
 * one the DLL's version resource carries; exit status 0 when a device opened and
 * closed and both versions agree.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "ternlink.h"

/* The DLL's FileVersion string, or "" when it has none. */
static const char* ResourceVersion(void) {
    static char version[64];
    HMODULE dll = GetModuleHandleA("TERNLINK.dll");
    HRSRC info = dll != NULL ? FindResourceA(dll, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16)) : NULL;
    HGLOBAL block = info != NULL ? LoadResource(dll, info) : NULL;
    const unsigned char* data = block != NULL ? (const unsigned char*)LockResource(block) : NULL;
    if (data == NULL) {
        return "";
    }
    /* The fixed part's dwFileVersionMS and dwFileVersionLS, after the signature. */
    const DWORD size = SizeofResource(dll, info);
    for (DWORD i = 0; i + 16 <= size; i += 4) {
        DWORD word;
        memcpy(&word, data + i, 4);
        if (word == 0xFEEF04BDu) {
            DWORD ms, ls;
            memcpy(&ms, data + i + 8, 4);
            memcpy(&ls, data + i + 12, 4);
            snprintf(version, sizeof version, "%lu.%lu.%lu", (unsigned long)HIWORD(ms), (unsigned long)LOWORD(ms),
                     (unsigned long)HIWORD(ls));
            break;
        }
    }
    return version;
}

int main(void) {
    YCANDeviceHandle dev = YCAN_OpenDevice(48, 0, 0);
    const int ok = dev != 0 && YCAN_CloseDevice(dev) == 1;
    const char* resource = ResourceVersion();
    printf("built with %s, DLL resource %s, device %s\n", TERNLINK_VERSION_STRING, resource,
           ok ? "opened and closed" : "FAILED");
    return ok && strcmp(resource, TERNLINK_VERSION_STRING) == 0 ? 0 : 1;
}

/* Leaves a device started and connected to the simulator at 127.0.0.1:PORT, and
 * returns from main while a second thread logs without pause: the process must end
 * at once with status 0, the DLL's detach running at process exit after the system
 * ended that thread wherever it was, inside the log file's lock or not.
 *
 *   exit_started_test PORT
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "ternlink.h"

/* Each setting writes a line to the log file (when the file exists). */
static DWORD WINAPI LogWithoutPause(void* started) {
    uint16_t port = 1;
    YCAN_OpenDevice(48, 2, 0);
    /* One line is in the file before main goes on. */
    YCAN_SetReference(48, 2, 0, YCAN_REF_DEST_PORT, &port);
    SetEvent((HANDLE)started);
    for (;;) {
        YCAN_SetReference(48, 2, 0, YCAN_REF_DEST_PORT, &port);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: exit_started_test PORT\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    YCANDeviceHandle dev = YCAN_OpenDevice(48, 1, 0);
    char ip[] = "127.0.0.1";
    YCAN_SetReference(48, 1, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(48, 1, 0, YCAN_REF_DEST_PORT, &port);
    YCANChannelHandle ch = YCAN_InitCAN(dev, 0, NULL);
    if (YCAN_StartCAN(ch) != 1) {
        fprintf(stderr, "exit_started_test: could not connect to 127.0.0.1:%u\n", port);
        return 1;
    }
    HANDLE started = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE logger = CreateThread(NULL, 0, LogWithoutPause, started, 0, NULL);
    if (logger == NULL || WaitForSingleObject(started, 10000) != WAIT_OBJECT_0) {
        fprintf(stderr, "exit_started_test: the logging thread did not start\n");
        return 1;
    }
    tagYCANRxFrame rx[16];
    printf("exit_started_test: started, %u frames read; exiting with the device started\n",
           YCAN_Receive(ch, rx, 16, 200));
    return 0;
}

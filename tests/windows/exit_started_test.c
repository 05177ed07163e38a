/* Leaves a device started and connected to the simulator at 127.0.0.1:PORT, and
 * returns from main: the process must end at once with status 0, the DLL's unload
 * running at process exit.
 *
 *   exit_started_test PORT
 */
#include <stdio.h>
#include <stdlib.h>

#include "ternlink.h"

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
    tagYCANRxFrame rx[16];
    printf("exit_started_test: started, %u frames read; exiting with the device started\n",
           YCAN_Receive(ch, rx, 16, 200));
    return 0;
}

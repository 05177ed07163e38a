/*
 * Takes zeroed, read-write pages straight from the system and gives them back.
 */
#include "platform/memory.h"

#include <windows.h>

namespace ternlink::platform {

void* AllocatePages(size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

// The size is unused because MEM_RELEASE requires zero and frees the whole reservation.
void FreePages(void* block, size_t /*bytes*/) {
    if (block != nullptr) {
        ::VirtualFree(block, 0, MEM_RELEASE);
    }
}

}  // namespace ternlink::platform

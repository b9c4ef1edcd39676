/*
 * Trims glibc's heap, leaving no spare padding at its top.
 */
#include "Memory.h"

#include <malloc.h>

void ReturnFreedMemory() {
    malloc_trim(0);
}

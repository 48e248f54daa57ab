#!/bin/sh
# The plug-in for the real camera allocates nothing, starts no thread, logs
# nothing, reads no environment and throws nothing: none of the library calls
# that would do so is among what it imports.
set -eu
library=$1
forbidden='^(malloc|calloc|realloc|free|posix_memalign|aligned_alloc|_Znw.*|_Zna.*|_Zdl.*|_Zda.*|pthread_create|thrd_create|printf|fprintf|vfprintf|puts|fputs|perror|syslog|fopen|fopen64|opendir|getenv|secure_getenv|__cxa_allocate_exception|__cxa_throw)(@.*)?$'
found=$(nm -D --undefined-only "$library" | awk '{print $NF}' | grep -E "$forbidden" || true)
if [ -n "$found" ]; then
    echo "$library imports calls the plug-in must not make:" >&2
    echo "$found" >&2
    exit 1
fi
echo "$library: no allocation, thread, logging, environment or exception calls"

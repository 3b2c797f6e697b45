#pragma once

// Settings of the process itself, each made once at start-up.

// Freed large blocks go back to the system at once. By default glibc raises its mmap threshold
// to the largest block freed so far, after which blocks of that size stay in the heap for ever:
// one large WebSocket message would then hold its memory after every connection is gone.
void ReturnFreedMemoryToSystem();

// The soft limit of open files goes up to the hard limit: the desktop's usual soft 1024 is a
// few hundred idle connections of one page away from a service that accepts nothing.
void RaiseOpenFilesLimit();

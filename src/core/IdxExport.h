// IDX_EXPORT marks what libidxapp.so exports. The library is built with hidden default
// visibility, so only what carries this mark (the factory, the application classes, the
// restore-vector reader and the library's few globals) is reachable from the host process;
// everything else stays internal.
#pragma once

#define IDX_EXPORT __attribute__((visibility("default")))

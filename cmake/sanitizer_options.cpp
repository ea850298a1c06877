// The sanitized build's default runtime options, linked into every program
// it makes (tests, fuzz targets, the installed tree's programs). A program's
// ASAN_OPTIONS still override them.
//
// intercept_tls_get_addr=0: clang 14's runtime records each block of dynamic
// thread-local storage it sees handed out and, for a block that glibc carved
// out of a malloc'd chunk, guesses its bounds from the 16 bytes before it
// whenever the block happens to start 16 bytes into a page. Those bytes are
// the allocator's chunk header, so the leak check at exit scanned a range
// starting at a small bogus address and died ("Tracer caught signal 11",
// about one exit in seventy of a Qt program with several threads). Without
// the interception nothing is lost to the leak check: glibc's blocks are heap
// chunks reached from each thread's descriptor, which is scanned with its
// static storage.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

// A stand-in game client library for the demo and the end-to-end tests. The
// launcher loads it from the game folder as "velk.dylib" and calls
// Initialize with its start arguments and the host callback table; this one
// only says that the game started, with its arguments, and returns.
#include <cstdio>

extern "C" __attribute__((visibility("default"))) void Initialize(char** argv, int argc, void* callbacks) {
  std::printf("Duskmoor game client started (%d arguments):", argc);
  for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i] != nullptr ? argv[i] : "(null)");
  std::printf("\nhost callbacks: %s\n", callbacks != nullptr ? "present" : "missing");
  std::fflush(stdout);
}

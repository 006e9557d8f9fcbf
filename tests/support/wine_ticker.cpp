// A Windows program of the user's own for the tests under Wine: appends a line to the file named
// by its argument every 250 ms, until it is ended.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (unsigned long n = 0;; ++n) {
    if (std::FILE* f = std::fopen(argv[1], "a")) {
      std::fprintf(f, "%lu\n", n);
      std::fclose(f);
    }
    Sleep(250);
  }
}

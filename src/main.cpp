// Vantrel's entry point.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vantrel %s\n", VANTREL_VERSION);
      return 0;
    }
  }
  std::printf("vantrel %s: the desktop window is not built yet; this build only reports its version.\n",
              VANTREL_VERSION);
  return 0;
}

// The drive helper: checks one USB disk and formats it as FAT32 (arrives with the drive issue).
#include <cstdio>

int main(int argc, char**) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: threadnest-drive-helper format --disk N ...\n");
    return 2;
  }
  std::fprintf(stderr, "threadnest-drive-helper: not available in this build\n");
  return 2;
}

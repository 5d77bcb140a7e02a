// Replays every file of the given folders (or the given files) through a fuzz
// entry point, for builds without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int replay_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
  std::fclose(f);
  // Copy into an exactly sized heap block so that AddressSanitizer sees any
  // read past the end of the input.
  uint8_t* exact = new uint8_t[buf.size() ? buf.size() : 1];
  if (!buf.empty()) std::copy(buf.begin(), buf.end(), exact);
  LLVMFuzzerTestOneInput(exact, buf.size());
  delete[] exact;
  return 0;
}

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(argv[i]);
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
        ++count;
      }
      closedir(d);
    } else {
      failures += replay_file(argv[i]);
      ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return failures ? 1 : 0;
}

// Runs a libFuzzer target over its seed files without libFuzzer, so that the
// target's checks run with any compiler (GCC included) as a plain test:
//   <target>_seeds <seed folder>
// Every regular file of the folder, in name order, is one input to
// LLVMFuzzerTestOneInput, after LLVMFuzzerInitialize and the empty input. A target that finds a
// fault aborts; its input is named on standard error before it runs (the
// target may send standard output elsewhere). Exit status 0 when every seed
// ran, 1 when the folder holds none or cannot be read.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Read every seed first: the target's set-up may leave the working folder.
  std::vector<std::pair<std::string, std::string>> seeds;
  if (DIR *d = opendir(dir.c_str())) {
    while (const struct dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      std::ifstream in(dir + "/" + name, std::ios::binary);
      if (!in)
        continue;
      seeds.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    (void)closedir(d);
  }
  if (seeds.empty()) {
    (void)fprintf(stderr, "seeds: no seed files in %s\n", dir.c_str());
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  (void)LLVMFuzzerInitialize(&argc, &argv);
  // libFuzzer runs the empty input first; so does this driver, so that
  // what a target's first run does once (the station's log notes that its
  // file cannot be opened) happens where it happens under libFuzzer.
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), 0);
  for (const auto &[name, bytes] : seeds) {
    (void)fprintf(stderr, "seed %s (%zu bytes)\n", name.c_str(), bytes.size());
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  }
  (void)fprintf(stderr, "seeds: %zu inputs of %s ran, no difference\n", seeds.size(), dir.c_str());
  return 0;
}

// Replays fuzz corpora through a harness without libFuzzer: each file as it is, cut at up to
// 32 points, and with 32 seeded single-byte changes, each from an exact-size heap copy so
// that AddressSanitizer catches any read past the end. Arguments are corpus files or
// folders; a run that finds no input fails, so a lost corpus cannot pass unseen.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/fuzz/fuzz.h"

namespace {

void run(const std::vector<uint8_t>& in, size_t n) {
  auto* heap = new uint8_t[n ? n : 1];
  if (n) std::memcpy(heap, in.data(), n);
  LLVMFuzzerTestOneInput(heap, n);
  delete[] heap;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "replay: %s: no such file or folder\n", argv[i]);
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no corpus input found\n");
    return 1;
  }
  std::mt19937 rng(20261215);
  size_t runs = 0;
  for (const auto& f : files) {
    std::ifstream s(f, std::ios::binary);
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    run(in, in.size());
    ++runs;
    const size_t cuts = std::min<size_t>(in.size(), 32);
    for (size_t c = 0; c < cuts; ++c, ++runs) run(in, in.size() * c / cuts);
    if (in.empty()) continue;
    for (int m = 0; m < 32; ++m, ++runs) {
      std::vector<uint8_t> mut = in;
      mut[rng() % mut.size()] = static_cast<uint8_t>(rng());
      run(mut, mut.size());
    }
  }
  std::printf("replay: %zu files, %zu runs, no fault\n", files.size(), runs);
  return 0;
}

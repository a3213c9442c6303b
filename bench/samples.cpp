// Writes a small folder of photograph-like sample images (JPEG, PNG and WebP,
// some in a subfolder) for trying zarn out: samples FOLDER [COUNT].
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/photo.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: samples FOLDER [COUNT]\n");
    return 2;
  }
  if (!pipeline::Init()) return 1;
  const fs::path root = argv[1];
  // COUNT defaults to 12; a non-numeric COUNT reads as 0 and writes nothing.
  const int count = argc > 2 ? std::atoi(argv[2]) : 12;
  for (int i = 0; i < count; ++i) {
    // Every third image (i = 2, 5, 8, 11) goes into the subfolder "trip".
    const fs::path dir = i % 3 == 2 ? root / "trip" : root;
    fs::create_directories(dir);
    // Seeds 100 + i make each file differ while reruns repeat them.
    auto jpeg = bench::PhotoJPEG(2400, 1600, static_cast<uint32_t>(100 + i));
    auto img = vips::Load(jpeg);
    if (!img) return 1;
    std::vector<uint8_t> bytes = jpeg;
    std::string ext = ".jpg";
    // i % 4 picks the format: 1 gives PNG, 3 gives WebP, and 0 or 2 keep the JPEG bytes, so i = 0
    // to 3 give jpg, png, jpg, webp.
    if (i % 4 == 1) {
      bytes = *img->SavePNG(6, false, 100, 256, 0, vips::KeepNone);
      ext = ".png";
    } else if (i % 4 == 3) {
      bytes = *img->SaveWebP(false, 90, 4, false, 100, false, vips::KeepNone);
      ext = ".webp";
    }
    // Files are numbered from 1, so i = 0 becomes photo-1.
    const fs::path file = dir / ("photo-" + std::to_string(i + 1) + ext);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s\n", file.c_str());
  }
  return 0;
}

// Build tool: adds the colour-space (sRGB, gamma 1/2.2) and pixel-density (96 dpi) chunks after a
// PNG's header, so the logo reads the same everywhere. Usage: png_chunks in.png out.png
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string chunk(const char* type, const std::string& data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Signature (8) + IHDR chunk (4 length + 4 type + 13 data + 4 crc).
  constexpr std::size_t kAfterHeader = 8 + 25;
  if (png.size() < kAfterHeader || png.compare(12, 4, "IHDR") != 0) return 1;
  std::string density;
  put32(density, 3779);
  put32(density, 3779);
  density.push_back('\1');
  std::string gamma;
  put32(gamma, 45455);
  std::string extra = chunk("sRGB", std::string(1, '\0')) + chunk("gAMA", gamma) + chunk("pHYs", density);
  png.insert(kAfterHeader, extra);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << png;
  return out ? 0 : 1;
}

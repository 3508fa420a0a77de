// pelvu-icon: writes the application icon (the 256-pixel active drawing as
// an ICO file) for the Windows resources.
#include <cstdio>

#include "desktop/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Kullanım: %s <çıktı.ico>\n", argc > 0 ? argv[0] : "pelvu-icon");
    return 2;
  }
  const pelvu::Bytes ico = pelvu::applicationIconICO();
  if (ico.empty()) {
    std::fprintf(stderr, "Simge çizilemedi\n");
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s yazılamadı\n", argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "%s yazılamadı\n", argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}

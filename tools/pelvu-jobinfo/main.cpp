// pelvu-jobinfo [--plate N] [--layers] FILE: prints the filament totals of a
// job file as one JSON object. A zip archive is read as a 3MF (slice metadata
// of plate N, -1 by default); anything else is streamed as G-code. FILE "-" is
// standard input. --layers also reads the G-code's layers and adds "layers"
// (their count) and, per filament, "gramsByLayer": the grams used by the end
// of each layer (the first value before the first layer).
//
// Exit codes: 0 totals printed, 1 the file holds no filament totals,
// 2 the file cannot be opened or the command line is wrong.

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/numbers.h"
#include "core/text.h"
#include "jobfile/gcode_stats.h"
#include "jobfile/slice_info.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using pelvu::SliceInfo;

constexpr std::string_view kUsage =
    "Kullanım: pelvu-jobinfo [--plate N] [--layers] DOSYA  (DOSYA \"-\" ise standart girdi)";
// The length also sets how many bytes run() reads ahead from a pipe before it picks a format.
constexpr std::string_view kZipMagic{"PK\x03\x04", 4};

void errLine(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

// A stdio stream as a ByteReader.
class FileReader final : public pelvu::ByteReader {
 public:
  // The stream is borrowed: nothing here closes it, so it must stay open as long as the reader is
  // used.
  explicit FileReader(std::FILE* f) : f_(f) {}
  pelvu::Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t got = std::fread(buf, 1, n, f_);
    // An error is reported only when no byte came with it. Bytes read before the error are handed
    // over first, and a plain 0 means the end of input.
    if (got == 0 && std::ferror(f_)) return pelvu::Error{pelvu::ErrorCode::Failed, "okuma hatası"};
    return got;
  }

 private:
  std::FILE* f_;
};

// Reads everything that is left of a stream; false on a read error.
bool readAll(std::FILE* f, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, got);
    // A short count means the end or an error, and ferror tells which. Input of exactly 64 KiB
    // takes a second round that reads 0 bytes.
    if (got < sizeof buf) return !std::ferror(f);
  }
}

bool opensAsZip(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the bytes with the caller, so they must outlive the archive; it is discarded
  // before this returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_error_fini(&err);
  if (src == nullptr) return false;
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    // A failed open leaves the source with us, so it is freed here. After a successful open the
    // archive owns it, and zip_discard releases both.
    zip_source_free(src);
    return false;
  }
  zip_discard(za);
  return true;
}

// Decides by really opening the archive instead of comparing first bytes. This needs a path that
// can be opened again, so run() uses it for regular files only.
bool fileOpensAsZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return false;
  zip_discard(za);
  return true;
}

// Streams G-code: the bytes already read, then the rest of f (when given).
std::optional<SliceInfo> gcodeTotals(std::string_view head, std::FILE* f, bool layers) {
  pelvu::GcodeParser parser(layers);
  // A false from push ends the reading early. With a null f, head is already the whole input; with
  // an empty head, everything comes from f.
  if (parser.push(head) && f != nullptr) {
    FileReader reader(f);
    std::unique_ptr<char[]> buf(new char[pelvu::kGcodeReadBlock]);
    for (;;) {
      pelvu::Result<std::size_t> got = reader.read(buf.get(), pelvu::kGcodeReadBlock);
      if (!got || got.value() == 0) break;
      if (!parser.push(std::string_view(buf.get(), got.value()))) break;
    }
  }
  // Runs on each path before stats() is read, also when push stopped the loop early.
  parser.finish();
  return pelvu::toSliceInfo(parser.stats());
}

// Whole numbers print without a fraction (2, not 2.0).
nlohmann::ordered_json number(double v) {
  // The limit is 2^53. Below it a double holds each whole number exactly and the cast to int64
  // cannot overflow; 2.5 and non-finite values stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

std::string toJson(const SliceInfo& info, bool layers) {
  nlohmann::ordered_json filaments = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < info.filaments.size(); ++i) {
    const auto& f = info.filaments[i];
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["index"] = f.index;
    j["material"] = f.material;
    j["colorHex"] = f.colorHex;
    j["grams"] = number(f.grams);
    j["meters"] = number(f.meters);
    // The curve is looked up by the filament's position i, not by f.index, so the layer table must
    // hold its rows in the order of info.filaments.
    if (layers && info.layers) {
      nlohmann::ordered_json curve = nlohmann::ordered_json::array();
      for (const double g : info.layers->grams[i])
        curve.push_back(number(pelvu::roundDecimals(g, 2)));
      j["gramsByLayer"] = std::move(curve);
    }
    filaments.push_back(std::move(j));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalGrams"] = number(info.totalGrams);
  // With --layers but no layer table this is 0, and the filaments carry no gramsByLayer.
  if (layers) out["layers"] = info.layers ? info.layers->layers : 0;
  out["filaments"] = std::move(filaments);
  // Prints on one line and leaves UTF-8 unescaped. The replace handler swaps invalid bytes in
  // names from the job file for U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run(int argc, char** argv) {
  int plate = -1;
  bool layers = false;
  std::optional<std::string> file;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && (arg == "-h" || arg == "--help")) {
      std::printf("%s\n", std::string(kUsage).c_str());
      return 0;
    } else if (!optionsEnd && arg == "--layers") {
      layers = true;
    } else if (!optionsEnd && (arg == "--plate" || arg.rfind("--plate=", 0) == 0)) {
      std::string_view value;
      if (arg == "--plate") {
        if (i + 1 >= argc) {
          errLine("--plate bir sayı bekliyor");
          errLine(std::string(kUsage));
          return 2;
        }
        // The value is taken whatever it looks like, so "--plate -1" works although -1 starts with
        // a dash.
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--plate="));
      }
      const auto n = pelvu::parseInteger(value);
      // parseInteger yields a wider type, so the range is checked before the cast to int.
      if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
        errLine("--plate için geçersiz sayı: " + std::string(value));
        return 2;
      }
      plate = static_cast<int>(*n);
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      errLine("Bilinmeyen seçenek: " + std::string(arg));
      errLine(std::string(kUsage));
      return 2;
    } else if (file) {
      errLine("Birden fazla dosya verildi: " + std::string(arg));
      errLine(std::string(kUsage));
      return 2;
    } else {
      file = std::string(arg);
    }
  }
  if (!file) {
    errLine(std::string(kUsage));
    return 2;
  }

  const bool isStdin = *file == "-";
  std::FILE* f = nullptr;
  bool regular = false;
  if (isStdin) {
#ifdef _WIN32
    // In text mode Windows would turn CR LF into LF and stop at a 0x1A byte, which would break a
    // zip archive.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    f = stdin;
  } else {
    std::error_code ec;
    const auto status = std::filesystem::status(*file, ec);
    // Directories are refused here because on Linux fopen can open one for reading and only the
    // later reads fail.
    if (ec || std::filesystem::is_directory(status)) {
      errLine("Dosya açılamadı: " + *file);
      return 2;
    }
    // Stays false for standard input, even when redirected from a file, and for named pipes. Those
    // are read once, front to back.
    regular = std::filesystem::is_regular_file(status);
    f = std::fopen(file->c_str(), "rb");
    if (f == nullptr) {
      errLine("Dosya açılamadı: " + *file);
      return 2;
    }
  }

  std::optional<SliceInfo> info;
  if (regular) {
    if (fileOpensAsZip(*file)) {
      // The archive is read again through its path; f has not been read from and is only closed.
      const pelvu::Result<std::string> bytes = pelvu::readWholeFile(*file);
      if (!bytes) {
        std::fclose(f);
        errLine("Dosya okunamadı: " + *file);
        return 2;
      }
      info = pelvu::ParseSliceInfo(bytes.value(), plate, layers);
    } else {
      info = gcodeTotals({}, f, layers);
    }
  } else {
    // A pipe: look at the first bytes for a zip archive's signature.
    std::string head(kZipMagic.size(), '\0');
    // Input shorter than four bytes shrinks head to what came, so it cannot match the signature
    // and goes to the G-code parser.
    head.resize(std::fread(head.data(), 1, head.size(), f));
    if (head == kZipMagic) {
      if (!readAll(f, head)) {
        if (!isStdin) std::fclose(f);
        errLine("Dosya okunamadı: " + *file);
        return 2;
      }
      if (opensAsZip(head)) {
        info = pelvu::ParseSliceInfo(head, plate, layers);
      } else {
        // The signature matched but no archive opened. head now holds the whole input, so it is
        // parsed as G-code with no stream to follow.
        info = gcodeTotals(head, nullptr, layers);
      }
    } else {
      info = gcodeTotals(head, f, layers);
    }
  }
  if (!isStdin) std::fclose(f);

  if (!info) {
    errLine("Dosyada filament toplamı yok: " + *file);
    return 1;
  }
  // Goes to stderr, so stdout still holds just the JSON object, and the exit code stays 0.
  if (layers && !info->layers) errLine("Katman tablosu yok (katman işareti yok ya da çok büyük)");
  const std::string json = toJson(*info, layers);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  // Output is buffered, so a full disk or closed pipe may show only at the flush; that gives exit
  // code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Turns any exception, such as running out of memory, into a message and exit code 1 instead of an
// abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    errLine("Beklenmeyen hata");
    return 1;
  }
}

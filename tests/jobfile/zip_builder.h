// Small zip archives built in memory for the job-file tests: well-formed ones
// through libzip, and hand-made ones whose headers may lie about their sizes.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelvu::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// A well-formed zip archive holding the entries in this order (deflated).
inline std::string makeZip(const ZipEntries& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer_create(content.data(), content.size(), 0, &err);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// A zip archive of one deflated entry whose content is produced piece by piece
// (so it may be far larger than memory allows to hold), with the uncompressed
// size in its headers set to declaredSize instead of the true one.
inline std::string makeLyingZip(const std::string& name, std::uint32_t declaredSize,
                                const std::function<bool(std::string&)>& nextPiece) {
  std::string data;
  uLong crc = crc32(0, nullptr, 0);
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string piece;
  std::vector<unsigned char> buf(1 << 16);
  bool more = true;
  while (more) {
    piece.clear();
    more = nextPiece(piece);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = more ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      data.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);

  auto u16 = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  const auto csize = static_cast<std::uint32_t>(data.size());
  std::string zip;
  u32(zip, 0x04034b50);
  u16(zip, 20), u16(zip, 0), u16(zip, 8), u16(zip, 0), u16(zip, 0x21);
  u32(zip, static_cast<std::uint32_t>(crc)), u32(zip, csize), u32(zip, declaredSize);
  u16(zip, static_cast<unsigned>(name.size())), u16(zip, 0);
  zip += name;
  zip += data;
  const auto cdOffset = static_cast<std::uint32_t>(zip.size());
  std::string cd;
  u32(cd, 0x02014b50);
  u16(cd, 20), u16(cd, 20), u16(cd, 0), u16(cd, 8), u16(cd, 0), u16(cd, 0x21);
  u32(cd, static_cast<std::uint32_t>(crc)), u32(cd, csize), u32(cd, declaredSize);
  u16(cd, static_cast<unsigned>(name.size())), u16(cd, 0), u16(cd, 0), u16(cd, 0), u16(cd, 0);
  u32(cd, 0), u32(cd, 0);
  cd += name;
  zip += cd;
  u32(zip, 0x06054b50);
  u16(zip, 0), u16(zip, 0), u16(zip, 1), u16(zip, 1);
  u32(zip, static_cast<std::uint32_t>(cd.size())), u32(zip, cdOffset);
  u16(zip, 0);
  return zip;
}

}  // namespace pelvu::test

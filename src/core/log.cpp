#include "core/log.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform.h"
#include "core/settings.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

struct Rule {
  RE2* re;
  std::string rewrite;
};

// A key word of rule 4 as a case-insensitive pattern. Besides the ASCII
// letters, "k" also matches the Kelvin sign (U+212A) and "s" the long s
// (U+017F), the two non-ASCII letters that fold to ASCII ones; the rules run
// over raw bytes, so their UTF-8 forms are spelled out.
std::string keyPattern(std::string_view word) {
  std::string p;
  for (char c : word) {
    if (c == 'k' || c == 'K') {
      p += "(?:k|(?-i:\xE2\x84\xAA))";
    } else if (c == 's' || c == 'S') {
      p += "(?:s|(?-i:\xC5\xBF))";
    } else {
      p += c;
    }
  }
  return p;
}

// The redaction rules, compiled once and never freed (lines may still be
// written while the process exits).
//
// They run over the line's bytes (Latin-1 mode): every byte outside ASCII
// then counts as a character of its own, which gives the same matches as
// over UTF-8 text (the classes that admit non-ASCII characters are negated
// ones, which take all bytes of a character) and keeps bytes that are not
// valid UTF-8 inside a redacted value instead of cutting the value short.
const std::vector<Rule>& rules() {
  static const std::vector<Rule>* all = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    std::string keys;
    for (const char* k :
         {"access_code", "accesscode", "password", "refresh_token", "idToken", "token"}) {
      if (!keys.empty()) keys += '|';
      keys += keyPattern(k);
    }
    auto* v = new std::vector<Rule>{
        // A JSON Web Token in compact form ("eyJ" is how a JSON object whose
        // first member name starts with a letter begins in Base64url).
        {new RE2(R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{5,})", opt),
         "<jeton>"},
        // Refresh tokens of the account service: current and older form.
        {new RE2(R"(AMf-[A-Za-z0-9_-]{20,}|AE[A-Za-z0-9_-]{60,})", opt), "<jeton>"},
        // E-mail addresses: the local part goes, the domain stays.
        {new RE2(R"([A-Za-z0-9._%+-]+@([A-Za-z0-9.-]+\.[A-Za-z]{2,}))", opt), "***@\\1"},
        // key=value and "key": "value" pairs of secrets.
        {new RE2("(?i)(" + keys + R"()(["']?\s*[:=]\s*["']?)[^"',\s}]+)", opt), "\\1\\2***"},
    };
    return v;
  }();
  return *all;
}

std::atomic<bool> gToStderr{true};

struct Logger {
  std::mutex mu;
  std::shared_ptr<RotatingWriter> writer;
};

// Never destroyed, so that tasks still running at exit can log.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

std::shared_ptr<RotatingWriter> currentWriter() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  if (!l.writer) l.writer = std::make_shared<RotatingWriter>(DataDir() / "pelvu.log");
  return l.writer;
}

// "2006/01/02 15:04:05 " in local time.
std::string datePrefix() {
  const std::tm tm = platform::localTime(std::time(nullptr));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string escapeControls(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // The C1 controls U+0080..U+009F (NEL among them) in their UTF-8 form.
    if (c == 0xC2 && i + 1 < message.size()) {
      const auto c2 = static_cast<unsigned char>(message[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        out += "\\u00";
        out += kHex[c2 >> 4];
        out += kHex[c2 & 0xF];
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string redact(std::string_view text) {
  std::string s(text);
  for (const Rule& r : rules()) RE2::GlobalReplace(&s, *r.re, r.rewrite);
  return s;
}

struct RotatingWriter::Impl {
  std::mutex mu;
  fs::path path;
  int fd = -1;
  std::int64_t size = 0;
};

RotatingWriter::RotatingWriter(fs::path path) : impl_(new Impl) { impl_->path = std::move(path); }

RotatingWriter::~RotatingWriter() {
  if (impl_->fd >= 0) platform::closeFile(impl_->fd);
  delete impl_;
}

std::size_t RotatingWriter::Write(std::string_view bytes) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::string line = redact(bytes);
    if (impl_->fd >= 0 && impl_->size > kCap) {
      platform::closeFile(impl_->fd);
      impl_->fd = -1;
      fs::path old = impl_->path;
      old += ".1";
      std::error_code ec;
      fs::rename(impl_->path, old, ec);
    }
    if (impl_->fd < 0) {
      impl_->fd = platform::openAppend(impl_->path);
      if (impl_->fd < 0) return bytes.size();
      impl_->size = std::max<std::int64_t>(platform::fileSize(impl_->fd), 0);
    }
    std::size_t done = 0;
    while (done < line.size()) {
      long long n = platform::writeSome(impl_->fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    impl_->size += static_cast<std::int64_t>(done);
    if (gToStderr.load(std::memory_order_relaxed)) platform::writeToStderr(line);
  } catch (...) {
    // Logging never fails its caller.
  }
  return bytes.size();
}

void setupLog() {
  auto w = std::make_shared<RotatingWriter>(DataDir() / "pelvu.log");
  std::lock_guard<std::mutex> lock(logger().mu);
  logger().writer = std::move(w);
}

void setupLogAt(const fs::path& file) {
  auto w = std::make_shared<RotatingWriter>(file);
  std::lock_guard<std::mutex> lock(logger().mu);
  logger().writer = std::move(w);
}

void setLogToStderr(bool on) { gToStderr.store(on, std::memory_order_relaxed); }

void logLine(std::string_view message) {
  try {
    // One message is one line: a final line feed ends it, every other
    // control character is shown as an escape, so no value written into a
    // message (a printer's name, a server's answer) can start a line of its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::string line = datePrefix();
    line += escapeControls(message);
    line += '\n';
    currentWriter()->Write(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace pelvu

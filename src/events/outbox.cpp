#include "events/outbox.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "core/platform.h"

namespace pelvu {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A journal this many done lines long is rewritten once they outnumber the
// waiting events.
constexpr std::size_t kRewriteAfterDone = 256;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}

std::int64_t nanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

SysTime fromNanos(std::int64_t n) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(n)));
}

std::string addLine(const OutboxEvent& e) {
  json ev = {{"type", e.type}, {"printerId", e.printerId}, {"printerName", e.printerName},
             {"body", e.body}, {"slot", e.slot},           {"created", nanos(e.created)}};
  if (!e.job.is_null()) ev["job"] = e.job;
  json line = {{"op", "add"},
               {"id", e.id},
               {"uid", e.uid},
               {"key", e.key},
               {"at", nanos(e.accepted)},
               {"event", std::move(ev)}};
  return dumpJson(line) + "\n";
}

std::string doneLine(const std::string& id) {
  return dumpJson(json{{"op", "done"}, {"id", id}}) + "\n";
}

std::int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

bool readAdd(const json& line, OutboxEvent& e) {
  e.id = str(line, "id");
  e.uid = str(line, "uid");
  e.key = str(line, "key");
  e.accepted = fromNanos(intOf(line, "at"));
  auto it = line.find("event");
  // An empty uid: accepted before any account was known here.
  if (it == line.end() || !it->is_object() || e.id.empty()) return false;
  const json& ev = *it;
  e.type = str(ev, "type");
  e.printerId = str(ev, "printerId");
  e.printerName = str(ev, "printerName");
  e.body = str(ev, "body");
  e.slot = str(ev, "slot");
  if (auto j = ev.find("job"); j != ev.end()) e.job = *j;
  e.created = fromNanos(intOf(ev, "created"));
  return true;
}

}  // namespace

std::string eventDocumentID(const std::string& uid, const std::string& key, SysTime accepted) {
  unsigned char digest[32];
  if (key.empty()) {
    if (RAND_bytes(digest, sizeof digest) == 1) return hex(digest, 16);
    // No random source: fall back to a hash that still differs per event.
  }
  std::string input = uid;
  input += '\0';
  input += key;
  input += '\0';
  input += std::to_string(nanos(accepted));
  if (key.empty()) {
    static std::atomic<std::uint64_t> counter{0};
    input += '\0';
    input += std::to_string(++counter);
  }
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return hex(digest, len);
}

OutboxFile::OutboxFile(fs::path path) : path_(std::move(path)) {}

OutboxFile::~OutboxFile() { closeFile(); }

void OutboxFile::closeFile() {
  if (fd_ >= 0) platform::closeFile(fd_);
  fd_ = -1;
}

bool OutboxFile::openForAppend() {
  closeFile();
  fd_ = platform::openAppendPrivate(path_);
  return fd_ >= 0;
}

bool OutboxFile::cutTo(std::int64_t size) {
  if (fd_ >= 0 && size >= 0 && platform::truncateFile(fd_, size)) return true;
  const int err = errno;
  // The file may now end inside a line: the next line written starts on a
  // line of its own, so what is left is skipped alone when the journal is
  // read and nothing after it is lost.
  ragged_ = true;
  logf("UYARI: {} kısaltılamadı ({}); yarım kalan satır okunurken atlanacak", path_.string(),
       std::error_code(err, std::generic_category()).message());
  return false;
}

void OutboxFile::cutTornTail(std::size_t goodEnd) {
  ragged_ = true;
  if (cutTo(static_cast<std::int64_t>(goodEnd))) ragged_ = false;
}

namespace {

// The events still waiting in a journal's text, oldest first. bad counts the
// lines that did not read; torn tells whether the last one was cut off, and
// goodEnd is the offset just after the last whole line.
std::vector<OutboxEvent> parseJournal(const std::string& s, int& bad, bool& torn,
                                      std::size_t& goodEnd) {
  std::vector<OutboxEvent> waiting;
  std::size_t pos = 0;
  // Lines are ordered by acceptance; the position of an id's add line is its
  // place in the order.
  std::map<std::string, std::size_t> where;
  std::vector<bool> gone;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) {  // a write cut off by a crash
      ++bad;
      torn = true;
      break;
    }
    goodEnd = nl + 1;
    json line = json::parse(s.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (line.is_discarded() || !line.is_object()) {
      ++bad;
      continue;
    }
    const std::string op = str(line, "op");
    if (op == "add") {
      OutboxEvent e;
      if (!readAdd(line, e) || where.count(e.id) != 0) {
        ++bad;
        continue;
      }
      where[e.id] = waiting.size();
      waiting.push_back(std::move(e));
      gone.push_back(false);
    } else if (op == "done") {
      auto it = where.find(str(line, "id"));
      if (it != where.end()) gone[it->second] = true;
    } else {
      ++bad;
    }
  }
  std::vector<OutboxEvent> live;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (!gone[i]) live.push_back(std::move(waiting[i]));
  }
  return live;
}

}  // namespace

fs::path OutboxFile::besidePath() const {
  fs::path p = path_;
  p.replace_extension();
  p += ".beside";
  p += path_.extension();
  return p;
}

std::vector<OutboxEvent> OutboxFile::Load(int* skipped) {
  int bad = 0;
  bool torn = false;
  std::size_t goodEnd = 0;
  std::vector<OutboxEvent> waiting;
  const fs::path beside = besidePath();

  FileRead stored = readFile(path_);
  if (stored.unreadable()) {
    // Whatever it holds stays there untouched for the user to rescue; this
    // run journals into the file beside it instead.
    logf("UYARI: {} okunamadı ({}); dosyaya dokunulmayacak, olaylar {} dosyasında tutulacak",
         path_.string(), stored.error, beside.string());
    unreadable_ = true;
    path_ = beside;
    stored = readFile(path_);
    if (stored.unreadable()) {
      logf("UYARI: {} de okunamadı ({}); olaylar diske yazılamayacak", path_.string(),
           stored.error);
      if (skipped != nullptr) *skipped = 0;
      return {};
    }
  }
  if (stored.read()) waiting = parseJournal(stored.text, bad, torn, goodEnd);

  // Events journaled beside an outbox that could not be read at an earlier
  // start come back into it now that it reads again.
  FileRead extra;
  if (!unreadable_) {
    extra = readFile(beside);
    if (extra.unreadable()) {
      logf("UYARI: {} okunamadı ({}); dosyaya dokunulmayacak", beside.string(), extra.error);
    } else if (extra.read()) {
      int extraBad = 0;
      bool extraTorn = false;
      std::size_t extraEnd = 0;
      std::vector<OutboxEvent> more = parseJournal(extra.text, extraBad, extraTorn, extraEnd);
      if (extraBad > 0 && !keepDamagedCopy(beside, extra.text)) extra = FileRead{};
      bad += extraBad;
      std::set<std::string> ids;
      for (const auto& e : waiting) ids.insert(e.id);
      for (auto& e : more) {
        if (ids.insert(e.id).second) waiting.push_back(std::move(e));
      }
    }
  }
  if (skipped != nullptr) *skipped = bad;

  // The lines that did not read are kept in a copy before the journal is
  // written anew; without that copy the journal stays as it is.
  const bool damaged = stored.read() && bad > 0 && !stored.text.empty();
  if (damaged && !keepDamagedCopy(path_, stored.text)) {
    logf("UYARI: {} dosyasının okunamayan satırları saklanamadı; dosya yeniden yazılmadı",
         path_.string());
    if (fd_ < 0) openForAppend();
    if (torn) cutTornTail(goodEnd);
    return waiting;
  }
  // Written anew, so a torn tail never has a new line glued to it.
  if (stored.read() || !waiting.empty()) {
    if (!Rewrite(waiting)) {
      // Not rewritten (full disk): at least cut the torn tail off.
      if (torn) cutTornTail(goodEnd);
    } else if (extra.read()) {
      std::error_code ec;
      fs::remove(beside, ec);
    }
  }
  if (fd_ < 0) openForAppend();
  return waiting;
}

Result<void> OutboxFile::Add(const OutboxEvent& e) { return AddAll({e}); }

Result<void> OutboxFile::AddAll(const std::vector<OutboxEvent>& events) {
  if (events.empty()) return {};
  if (fd_ < 0 && !openForAppend()) return Error{ErrorCode::Failed, "olay kutusu açılamadı"};
  std::string lines = ragged_ ? "\n" : "";
  for (const auto& e : events) lines += addLine(e);
  const std::int64_t before = platform::fileSize(fd_);
  bool ok = platform::writeAll(fd_, lines);
  if (ok && beforeFlush_) beforeFlush_();
  ok = ok && platform::syncData(fd_);
  if (!ok) {
    const int err = errno;
    cutTo(before);
    return Error{ErrorCode::Failed, std::error_code(err, std::generic_category()).message()};
  }
  ragged_ = false;
  return {};
}

bool OutboxFile::Done(const std::string& id, std::size_t stillWaiting) {
  if (fd_ < 0 && !openForAppend()) return false;
  const std::int64_t before = platform::fileSize(fd_);
  if (!platform::writeAll(fd_, ragged_ ? "\n" + doneLine(id) : doneLine(id))) {
    cutTo(before);
    return false;  // it goes at the next rewrite, or is sent once more ("already there")
  }
  ragged_ = false;
  ++doneLines_;
  return doneLines_ >= kRewriteAfterDone && doneLines_ > stillWaiting;
}

Result<void> OutboxFile::Rewrite(const std::vector<OutboxEvent>& waiting) {
  std::string text;
  for (const auto& e : waiting) text += addLine(e);
  closeFile();
  const bool ok = replaceFileAtomically(path_, text).ok();
  if (ok) {
    doneLines_ = 0;
    ragged_ = false;
  }
  openForAppend();
  if (!ok) return Error{ErrorCode::Failed, "olay kutusu yeniden yazılamadı"};
  return {};
}

}  // namespace pelvu

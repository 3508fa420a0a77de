#include "events/seen_keys.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/atomic_file.h"
#include "core/docvalue.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace pelvu {

namespace {

// Collects the top-level members of the seen file whose values are texts.
// A syntax error ends the reading; what was collected before it is kept.
class SeenReader : public nlohmann::json::json_sax_t {
 public:
  std::vector<std::pair<std::string, std::string>> entries;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && haveKey_) entries.emplace_back(std::move(key_), std::move(v));
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    haveKey_ = false;
    ++depth_;
    return topIsObject_;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = std::move(k);
      haveKey_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    haveKey_ = false;
    ++depth_;
    return depth_ > 1;  // a file that is an array holds no keys
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    haveKey_ = false;
    return depth_ > 0;  // a bare value at the top holds no keys
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool haveKey_ = false;
  std::string key_;
};

}  // namespace

SeenKeys::SeenKeys(std::filesystem::path file, const Clock& clock, const EventTimings& timings)
    : file_(std::move(file)), clock_(clock), timings_(timings) {
  load();
  writer_ = std::thread([this] { writeLoop(); });
}

SeenKeys::~SeenKeys() { stop(); }

void SeenKeys::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();  // writes what is still pending first
}

bool SeenKeys::accept(const std::string& key, SysTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  // Decided here, in memory; the file follows once the event is on disk.
  return seen_.emplace(key, now).second;
}

void SeenKeys::persist(const std::vector<std::pair<std::string, SysTime>>& keys) {
  if (keys.empty()) return;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (const auto& k : keys) pending_.push_back(k);
    accepted_ += keys.size();
    const std::uint64_t mine = accepted_;
    if (flushing_) {
      // The program is stopping and may end as soon as Flush returned: keys
      // handed over now are on disk before this returns (bounded).
      cv_.notify_all();
      cv_.wait_for(lk, timings_.seenFlushTimeout,
                   [&] { return writtenCount_ >= mine || stopping_; });
    }
  }
  cv_.notify_all();
}

void SeenKeys::adopt(const std::string& key, SysTime accepted) {
  const SysTime now = clock_.now();
  if (key.empty()) return;
  if (!plausible(accepted, now)) {
    accepted = now;
  } else if (accepted < now - timings_.seenExpiry) {
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!seen_.emplace(key, accepted).second) return;
    pending_.emplace_back(key, accepted);
    ++accepted_;
  }
  cv_.notify_all();
}

void SeenKeys::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  flushing_ = true;
  const std::uint64_t target = accepted_;
  cv_.wait_for(lk, timings_.seenFlushTimeout, [&] { return writtenCount_ >= target; });
}

void SeenKeys::load() {
  const FileRead file = readFile(file_);
  if (file.unreadable()) {
    // Never replaced by a file of this run's keys alone: the keys it holds
    // would be lost and their events raised again at the next start.
    logf(
        "UYARI: {} okunamadı ({}); dosyaya dokunulmayacak, tekrar önleme bu çalışmada yalnız "
        "bellekte",
        file_.string(), file.error);
    keepFile_ = true;
    return;
  }
  if (!file.read()) return;
  SeenReader reader;
  const bool whole = nlohmann::json::sax_parse(repairJsonText(file.text), &reader,
                                               nlohmann::json::input_format_t::json, true);
  if (!whole && !trimSpaceView(file.text).empty() && !keepDamagedCopy(file_, file.text)) {
    logf("UYARI: {} okunamayan kısmı saklanamadı; dosyaya dokunulmayacak", file_.string());
    keepFile_ = true;
  }
  const SysTime now = clock_.now();
  for (auto& [key, stamp] : reader.entries) {
    SysTime t;
    if (!parseRFC3339(stamp, t)) continue;
    if (!plausible(t, now)) {
      // Recorded under a wrong clock: its age is unknown, so it starts
      // again from now rather than expire early.
      seen_[key] = now;
      written_[key] = formatRFC3339Local(now);
      continue;
    }
    if (t < now - timings_.seenExpiry) continue;
    seen_[key] = t;
    written_[key] = std::move(stamp);
  }
}

bool SeenKeys::plausible(SysTime t, SysTime now) const {
  return t <= now && t >= timings_.earliestPlausible;
}

// Takes every key accepted since its last write and writes the whole file
// again through a temporary file and a rename, so a crash leaves the previous
// file or the new one, never a part. Keys accepted while a write is under way
// go into the next one.
void SeenKeys::writeLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left to write
    auto batch = std::move(pending_);
    pending_.clear();
    const std::uint64_t upTo = accepted_;
    lk.unlock();

    for (const auto& [key, t] : batch) written_[key] = formatRFC3339Local(t);
    // The same text as dumping the whole map as one JSON object, without
    // building that object first.
    std::string text = "{";
    for (const auto& [key, stamp] : written_) {
      if (text.size() > 1) text += ',';
      text += dumpJson(nlohmann::json(key));
      text += ':';
      text += dumpJson(nlohmann::json(stamp));
    }
    text += '}';
    // A failure is not reported: the keys still count in memory for this run.
    if (!keepFile_) (void)replaceFileAtomically(file_, text);

    lk.lock();
    writtenCount_ = upTo;
    cv_.notify_all();
  }
}

}  // namespace pelvu

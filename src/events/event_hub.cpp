#include "events/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/settings.h"

namespace pelvu {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentCap = 50;
constexpr std::size_t kQueueCap = 256;

struct TitlePair {
  const char* tr;
  const char* en;
};

// Event type -> title prefix (Turkish, English); the printer name follows " — ".
const std::map<std::string, TitlePair, std::less<>>& titles() {
  static const std::map<std::string, TitlePair, std::less<>> t{
      {"print_finished", {"Baskı bitti", "Print finished"}},
      {"print_error", {"Baskı hata verdi", "Print failed"}},
      {"print_paused", {"Baskı duraklatıldı", "Print paused"}},
      {"filament_out", {"Filament bitti", "Filament ran out"}},
      {"hms", {"Yazıcı uyarısı", "Printer warning"}},
      {"spool_changed", {"Makara değişti", "Spool changed"}},
  };
  return t;
}

// Reads the whole file; false when it cannot be read.
bool readWhole(const fs::path& p, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one (bad lead
// or continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off).
std::size_t runeLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = runeLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every byte that does not begin a valid UTF-8 sequence becomes U+FFFD. Keys
// are kept in this form in memory and on disk, so a key read back after a
// restart is the same text the monitor hands in again.
std::string withReplacements(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = runeLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a \uXXXX escape at s[i], or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The seen file as the JSON reader accepts it: invalid UTF-8 bytes and
// unpaired surrogate escapes ("\ud800") become U+FFFD instead of making the
// whole file unreadable.
std::string readableJson(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = runeLen(in, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        i += 1;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      ++i;
      continue;
    }
    const long r = escapeAt(in, i);
    if (r >= 0xD800 && r <= 0xDFFF) {
      const long r2 = escapeAt(in, i + 6);
      if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Any other escape: the backslash and the escaped character.
    out += c;
    ++i;
    if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
  }
  return out;
}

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

// Live-job writers run on the worker pool and may outlive the hub. They hold
// this by shared pointer; the hub closes it on destruction and waits for the
// writes already under way, so the account is never used after the hub is gone.
//
// Writes of one printer's document are coalesced: at most one is in flight,
// and while it is, only the newest document waits behind it. A write can thus
// never finish after a newer one and leave a stale document.
struct LiveJobWriter {
  explicit LiveJobWriter(Account& account) : fb(account) {}

  Account& fb;
  std::mutex mu;  // everything below
  std::condition_variable cv;
  bool closed = false;
  int running = 0;
  struct Slot {
    std::optional<Value> next;  // the newest document waiting behind the one in flight
  };
  std::map<std::string, Slot> inFlight;  // printers with a write under way or queued

  // True when the caller must start a writer task for this printer.
  bool offer(const std::string& printerID, Value doc) {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    auto [it, fresh] = inFlight.try_emplace(printerID);
    if (!fresh) {
      it->second.next = std::move(doc);  // the newest wins
      return false;
    }
    return true;
  }

  // The writer task of one printer: writes doc, then whatever newer document
  // arrived meanwhile, until none waits (or the hub goes).
  void drain(const std::string& printerID, Value doc) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closed) {
        inFlight.erase(printerID);
        return;
      }
      ++running;
    }
    for (;;) {
      write(printerID, doc);
      std::lock_guard<std::mutex> lk(mu);
      auto it = inFlight.find(printerID);
      if (closed || it == inFlight.end() || !it->second.next) {
        if (it != inFlight.end()) inFlight.erase(it);
        --running;
        cv.notify_all();
        return;
      }
      doc = std::move(*it->second.next);
      it->second.next.reset();
    }
  }

  void write(const std::string& printerID, const Value& doc) {
    // Signed out since the write was asked for: there is no account to write to.
    const std::string uid = fb.UID();
    if (uid.empty()) return;
    Result<void> st = fb.SetDocument({"users", uid, "liveJobs", printerID}, doc);
    if (!st) logf("liveJobs yazılamadı: {}", st.error().text());
  }

  void close() {
    std::unique_lock<std::mutex> lk(mu);
    closed = true;
    cv.wait(lk, [this] { return running == 0; });
  }
};

class Hub final : public EventHub {
 public:
  Hub(Account& fb, std::string deviceID, std::string lang, fs::path seenFile, Runtime& rt,
      const Clock& clock, const Timings& timings)
      : fb_(fb),
        deviceID_(std::move(deviceID)),
        lang_(std::move(lang)),
        seenFile_(std::move(seenFile)),
        rt_(rt),
        clock_(clock),
        timings_(timings),
        live_(std::make_shared<LiveJobWriter>(fb)) {
    loadSeen();
    publisher_ = std::thread([this] { run(); });
    seenWriter_ = std::thread([this] { writeSeen(); });
  }

  ~Hub() override {
    {
      std::lock_guard<std::mutex> lk(qmu_);
      stopping_ = true;
    }
    qcv_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    live_->close();
    {
      std::lock_guard<std::mutex> lk(mu_);
      seenStopping_ = true;
    }
    seenCv_.notify_all();
    if (seenWriter_.joinable()) seenWriter_.join();  // writes what is still pending first
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Emit(Event e) override {
    SysTime now = clock_.now();
    if (e.Created == SysTime{}) e.Created = now;
    if (!validUtf8(e.DedupKey)) e.DedupKey = withReplacements(e.DedupKey);
    bool newKey = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!e.DedupKey.empty()) {
        if (seen_.count(e.DedupKey) != 0) return;
        // Decided here, in memory; the seen file is written behind it by the
        // seen-file writer, off the caller's thread.
        seen_.emplace(e.DedupKey, now);
        pendingSeen_.emplace_back(e.DedupKey, now);
        ++acceptedSeen_;
        newKey = true;
      }
      recent_.push_front(e);
      if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
    }
    if (newKey) seenCv_.notify_all();
    logf("Olay: {} — {} {}", e.Type, e.PrinterName, e.Body);
    bool queued = false;
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (queue_.size() < kQueueCap && !stopping_) {
        queue_.push_back(std::move(e));
        queued = true;
      }
    }
    if (queued) qcv_.notify_all();
  }

  std::vector<Event> Recent() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return {recent_.begin(), recent_.end()};
  }

  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    if (!fb_.SignedIn()) return;
    Value doc = job.is_object() ? job : Value::object();
    doc["updatedAt"] = makeTime(clock_.now());
    doc["source"] = deviceID_;
    if (!live_->offer(printerID, doc)) return;  // coalesced behind the write in flight
    rt_.work([live = live_, printerID, doc = std::move(doc)]() mutable {
      live->drain(printerID, std::move(doc));
    });
  }

  void Flush() override {
    std::unique_lock<std::mutex> lk(mu_);
    const std::uint64_t target = acceptedSeen_;
    seenCv_.wait_for(lk, timings_.seenFlushTimeout, [&] { return writtenSeen_ >= target; });
  }

 private:
  void loadSeen() {
    std::string text;
    if (!readWhole(seenFile_, text)) return;
    SeenReader reader;
    (void)nlohmann::json::sax_parse(readableJson(text), &reader,
                                    nlohmann::json::input_format_t::json, true);
    const SysTime cutoff = clock_.now() - timings_.seenExpiry;
    for (auto& [key, stamp] : reader.entries) {
      SysTime t;
      if (!parseRFC3339(stamp, t)) continue;
      if (t < cutoff) continue;
      seen_[key] = t;
      written_[key] = std::move(stamp);
    }
  }

  // The seen-file writer: takes every key accepted since its last write and
  // writes the whole file again through a temporary file and a rename, so a
  // crash leaves the previous file or the new one, never a part. Keys
  // accepted while a write is under way go into the next one.
  void writeSeen() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      seenCv_.wait(lk, [this] { return seenStopping_ || !pendingSeen_.empty(); });
      if (pendingSeen_.empty()) return;  // stopping, nothing left to write
      auto batch = std::move(pendingSeen_);
      pendingSeen_.clear();
      const std::uint64_t upTo = acceptedSeen_;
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
      (void)replaceFileAtomically(seenFile_, text);

      lk.lock();
      writtenSeen_ = upTo;
      seenCv_.notify_all();
    }
  }

  Result<void> publish(const Event& e) {
    if (!fb_.SignedIn()) return {};
    Value fields = Value::object();
    fields["type"] = e.Type;
    fields["printerId"] = e.PrinterID;
    fields["printerName"] = e.PrinterName;
    fields["title"] = e.Title(lang_);
    fields["body"] = e.Body;
    fields["originDeviceId"] = deviceID_;
    fields["createdAt"] = makeTime(e.Created);
    if (!e.Slot.empty()) fields["slot"] = e.Slot;
    if (!e.Job.is_null()) fields["job"] = e.Job;
    return fb_.CreateDocument({"users", fb_.UID(), "events"}, fields);
  }

  // The one consumer of the queue: events are published one at a time, in
  // the order they were queued; a failing one is retried with doubling waits.
  void run() {
    for (;;) {
      Event e;
      {
        std::unique_lock<std::mutex> lk(qmu_);
        qcv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      for (int attempt = 0; attempt < timings_.publishAttempts; ++attempt) {
        Result<void> st = publish(e);
        if (st) break;
        logf("Olay hesaba yazılamadı ({}), tekrar denenecek", st.error().text());
        auto wait = timings_.publishBackoffBase * (std::int64_t{1} << std::min(attempt, 30));
        std::unique_lock<std::mutex> lk(qmu_);
        if (qcv_.wait_for(lk, wait, [this] { return stopping_; })) return;
      }
    }
  }

  Account& fb_;
  const std::string deviceID_;
  const std::string lang_;
  const fs::path seenFile_;
  Runtime& rt_;
  const Clock& clock_;
  const Timings timings_;

  mutable std::mutex mu_;  // recent_, seen_ and the seen-file hand-over below
  std::deque<Event> recent_;
  std::map<std::string, SysTime> seen_;
  std::condition_variable seenCv_;
  std::vector<std::pair<std::string, SysTime>> pendingSeen_;  // accepted, not yet written
  std::uint64_t acceptedSeen_ = 0;                            // keys accepted so far
  std::uint64_t writtenSeen_ = 0;  // of those, how many a finished write covered
  bool seenStopping_ = false;

  // The seen-file writer's own copy: key -> recorded time as written. Only
  // that thread touches it once the hub is built.
  std::map<std::string, std::string> written_;

  std::mutex qmu_;  // queue_ and stopping_
  std::condition_variable qcv_;
  std::deque<Event> queue_;
  bool stopping_ = false;

  std::shared_ptr<LiveJobWriter> live_;
  std::thread publisher_;
  std::thread seenWriter_;
};

}  // namespace

std::string Event::Title(const std::string& lang) const {
  const auto& t = titles();
  auto it = t.find(Type);
  if (it == t.end()) return PrinterName;
  std::string title = lang == "tr" ? it->second.tr : it->second.en;
  title += " — ";
  title += PrinterName;
  return title;
}

std::unique_ptr<EventHub> NewEventHub(Account& fb, std::string deviceID, std::string lang,
                                      std::filesystem::path seenFile, Runtime& rt,
                                      const Clock& clock, const Timings& timings) {
  return std::make_unique<Hub>(fb, std::move(deviceID), std::move(lang), std::move(seenFile), rt,
                               clock, timings);
}

std::filesystem::path seenPath() { return DataDir() / "seen_events.json"; }

}  // namespace pelvu

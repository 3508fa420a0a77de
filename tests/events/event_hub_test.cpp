#include "events/event_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "events/outbox.h"
#include "support/fake_account.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SysTime at(const char* rfc3339) {
  SysTime t;
  EXPECT_TRUE(parseRFC3339(rfc3339, t)) << rfc3339;
  return t;
}

Event ev(std::string type, std::string body, std::string key = "") {
  Event e;
  e.type = std::move(type);
  e.printerId = "printer-1";
  e.printerName = "X1";
  e.body = std::move(body);
  e.dedupKey = std::move(key);
  return e;
}

std::vector<std::string> bodies(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.body);
  return out;
}

std::vector<std::string> bodies(const std::vector<test::FakeDocuments::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(str(c.fields, "body"));
  return out;
}

TEST(EventTitle, BothLanguagesAndUnknownType) {
  struct Case {
    const char* type;
    const char* tr;
    const char* en;
  };
  const Case cases[] = {
      {"print_finished", "Baskı bitti — X1", "Print finished — X1"},
      {"print_error", "Baskı hata verdi — X1", "Print failed — X1"},
      {"print_paused", "Baskı duraklatıldı — X1", "Print paused — X1"},
      {"filament_out", "Filament bitti — X1", "Filament ran out — X1"},
      {"hms", "Yazıcı uyarısı — X1", "Printer warning — X1"},
      {"spool_changed", "Makara değişti — X1", "Spool changed — X1"},
      {"door_open", "X1", "X1"},
      {"", "X1", "X1"},
  };
  for (const auto& c : cases) {
    Event e = ev(c.type, "");
    EXPECT_EQ(e.Title("tr"), c.tr) << c.type;
    for (const char* lang : {"en", "de", "", "TR", "tr "}) {
      EXPECT_EQ(e.Title(lang), c.en) << c.type << " in '" << lang << "'";
    }
  }
  // The dash is U+2014 with one space each side, and the name is not a format.
  Event odd = ev("hms", "");
  odd.printerName = "50% {} %s";
  EXPECT_EQ(odd.Title("en"), "Printer warning \xE2\x80\x94 50% {} %s");
}

TEST(EventHubSeenPath, InTheDataFolder) {
  test::TempDir dir;
  test::ScopedEnv env("PELVU_DATA_DIR", dir.path().string());
  EXPECT_EQ(seenPath(), dir.path() / "seen_events.json");
}

class EventHubTest : public ::testing::Test {
 protected:
  EventHubTest() {
    setupLogAt(logs.path() / "pelvu.log");
    setLogToStderr(false);
    timings.publishBackoffBase = 1ms;
    // The test clock stands before the build date; its stamps count as right.
    timings.earliestPlausible = at("2020-01-01T00:00:00Z");
  }

  void TearDown() override { store.openGate(); }

  void start(const std::string& lang = "en", std::function<void()> beforeFlush = {}) {
    hub = NewEventHub(session, store, "dev-1", lang, seenFile(), rt.lane(), clock, timings,
                      std::move(beforeFlush));
  }
  fs::path seenFile() const { return dir / "seen_events.json"; }

  int logCount(const std::string& needle) const {
    std::string text = test::readFile(logs.path() / "pelvu.log");
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }

  bool waitCreates(std::size_t n) {
    return test::waitUntil([&] { return store.creates().size() >= n; });
  }

  test::TempDir dir;
  test::TempDir logs;
  test::FakeSession session;
  test::FakeDocuments store;
  ManualClock clock{at("2026-03-01T10:00:00.123456789Z")};
  EventTimings timings;
  Runtime rt{1, 2};
  std::unique_ptr<EventHub> hub;  // last, so it goes first
};

TEST_F(EventHubTest, EmptyKeyIsListedLoggedAndPublishedEveryTime) {
  start();
  hub->Emit(ev("print_paused", "soru"));
  hub->Emit(ev("print_paused", "soru"));

  EXPECT_EQ(hub->Recent().size(), 2u);
  EXPECT_EQ(logCount("Olay: print_paused — X1 soru\n"), 2);
  ASSERT_TRUE(waitCreates(2));
  EXPECT_EQ(store.creates().size(), 2u);
  EXPECT_FALSE(fs::exists(seenFile()));
}

TEST_F(EventHubTest, RepeatedKeyLeavesNoTraceAlsoAfterRestart) {
  start();
  hub->Emit(ev("print_finished", "first", "bambu:S1|finish|7"));
  hub->Emit(ev("print_finished", "again", "bambu:S1|finish|7"));
  hub->Emit(ev("hms", "marker"));
  ASSERT_TRUE(waitCreates(2));
  EXPECT_EQ(bodies(hub->Recent()), (std::vector<std::string>{"marker", "first"}));
  EXPECT_EQ(bodies(store.creates()), (std::vector<std::string>{"first", "marker"}));
  EXPECT_EQ(logCount("Olay: print_finished"), 1);

  // A new hub on the same seen file, a day later, still knows the key.
  hub.reset();
  clock.advance(24h);
  start();
  hub->Emit(ev("print_finished", "after restart", "bambu:S1|finish|7"));
  hub->Emit(ev("hms", "marker 2"));
  ASSERT_TRUE(waitCreates(3));
  EXPECT_EQ(bodies(hub->Recent()), (std::vector<std::string>{"marker 2"}));
  EXPECT_EQ(bodies(store.creates()), (std::vector<std::string>{"first", "marker", "marker 2"}));
  EXPECT_EQ(logCount("Olay: print_finished"), 1);
}

TEST_F(EventHubTest, SeenFileExpiryAndContent) {
  {
    test::ScopedEnv tz("TZ", test::kTzPlus3);
    const SysTime now = clock.now();
    const std::string kept = formatRFC3339Local(now - 7 * 24h + 1s);
    nlohmann::json initial = {
        {"old", formatRFC3339Local(now - 7 * 24h - 1s)},
        {"kept", kept},
        {"garbled", "yesterday"},
        {"number", 5},
    };
    test::writeFile(seenFile(), initial.dump());
    start();

    for (const char* key : {"old", "kept", "garbled", "number"}) hub->Emit(ev("hms", key, key));
    EXPECT_EQ(bodies(hub->Recent()), (std::vector<std::string>{"number", "garbled", "old"}));
    hub->Flush();

    auto file = nlohmann::json::parse(test::readFile(seenFile()), nullptr, false);
    const std::string stamp = "2026-03-01T13:00:00.123456789+03:00";
    EXPECT_EQ(formatRFC3339Local(now), stamp);
    nlohmann::json expected = {
        {"old", stamp}, {"kept", kept}, {"garbled", stamp}, {"number", stamp}};
    EXPECT_EQ(file, expected);
    EXPECT_EQ(test::filePerms(seenFile()), 0600u);
  }
}

TEST_F(EventHubTest, SeenFileIsReplacedWholeWhateverWasThere) {
  const std::string tmp = seenFile().string() + ".tmp";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {"missing", nullptr},           {"empty", ""}, {"garbage", "{not json"}, {"array", "[1,2]"},
      {"binary", "\xff\xfe\x00\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(seenFile(), ec);
    if (c.content) {
      test::writeFile(seenFile(), c.content);
      fs::permissions(seenFile(), fs::perms(0644));
    }
    test::writeFile(tmp, "left over by a crash");
    start();
    hub->Emit(ev("hms", "w", "k"));
    hub->Emit(ev("hms", "w", "k"));
    EXPECT_EQ(hub->Recent().size(), 1u);
    hub->Flush();
    EXPECT_EQ(nlohmann::json::parse(test::readFile(seenFile()), nullptr, false),
              (nlohmann::json{{"k", formatRFC3339Local(clock.now())}}));
    EXPECT_EQ(test::filePerms(seenFile()), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
    // Stored before the hub goes, so the next case starts without it in the outbox.
    ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
    hub.reset();
  }
}

// One byte that is not UTF-8, or a lone surrogate escape, used to make the
// whole file unreadable and with it every remembered key. Such text now reads
// as U+FFFD, every entry is kept, and a file cut short keeps what came before
// the cut.
TEST_F(EventHubTest, DamagedSeenFileKeepsEveryReadableEntry) {
  const std::string stamp = formatRFC3339Local(clock.now() - 1h);
  auto entry = [&](const std::string& key) { return "\"" + key + "\":\"" + stamp + "\""; };
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> known;  // keys the hub must treat as seen
  };
  const Case cases[] = {
      {"invalid byte in a key",
       "{" + entry("a") + "," + entry("bad\xff|key") + "," + entry("ü") + "}",
       {"a", "bad\xff|key", "bad\xEF\xBF\xBD|key", "ü"}},
      {"lone surrogate escapes",
       "{" + entry("s\\ud800x") + "," + entry("t\\udc00") + "," + entry("pair\\ud83d\\ude00") +
           "," + entry("b") + "}",
       {"s\xEF\xBF\xBDx", "t\xEF\xBF\xBD", "pair\xF0\x9F\x98\x80", "b"}},
      {"invalid byte in a time",
       "{" + entry("c") + ",\"d\":\"\xfe\"," + entry("e") + "}",
       {"c", "e"}},
      {"stray byte between entries", "{" + entry("j") + ",\xff" + entry("k") + "}", {"j"}},
      {"cut short", "{" + entry("f") + "," + entry("g") + ",\"h\":\"20", {"f", "g"}},
      {"nested values are skipped", "{\"x\":{\"y\":\"" + stamp + "\"}," + entry("i") + "}", {"i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(seenFile(), c.content);
    start();
    for (const auto& key : c.known) hub->Emit(ev("hms", "known", key));
    hub->Emit(ev("hms", "marker", std::string("new|") + c.name));
    EXPECT_EQ(bodies(hub->Recent()), (std::vector<std::string>{"marker"}));
    hub.reset();
  }
  if (fs::exists(seenFile())) fs::remove(seenFile());

  // A key with an invalid byte is remembered across a restart.
  start();
  hub->Emit(ev("hms", "first", "raw\xc3(|1"));
  hub.reset();
  start();
  hub->Emit(ev("hms", "again", "raw\xc3(|1"));
  EXPECT_TRUE(hub->Recent().empty());
}

// A disk that does not finish a flush holds up the hub's writer alone: the
// printers' events are taken, listed and counted meanwhile, the events that
// arrive during one flush go to disk together in the next, and no key is in
// the seen file before its event is in the outbox.
TEST_F(EventHubTest, ASlowDiskHoldsUpNeitherEmitNorTheReaders) {
  timings.eventsPerPrinterHour = 1'000'000;
  session.setSignedIn(false);  // everything stays in the outbox
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int flushes = 0;
  start("en", [&] {
    std::unique_lock l(mu);
    ++flushes;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return open; });
  });
  hub->Emit(ev("print_finished", "first", "bambu:S1|finish|1"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return flushes == 1; }));  // the writer is stuck
  }
  std::vector<std::thread> printers;
  for (int t = 0; t < 4; ++t) {
    printers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        hub->Emit(
            ev("hms", "p" + std::to_string(t), "k" + std::to_string(t) + "-" + std::to_string(i)));
        (void)hub->Recent();
      }
    });
  }
  for (auto& th : printers) th.join();  // none of them waited for the disk
  EXPECT_EQ(hub->Recent().size(), 50u);
  EXPECT_EQ(hub->Pending(), 201u);
  EXPECT_EQ(test::readFile(seenFile()), "");  // no key ahead of its event
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  hub->Flush();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(flushes, 2);  // the 200 that came during the first flush: one more
  }
  int skipped = -1;
  fs::copy_file(dir / "outbox.jsonl", dir / "copy.jsonl");
  OutboxFile copy(dir / "copy.jsonl");
  EXPECT_EQ(copy.Load(&skipped).size(), 201u);
  EXPECT_EQ(skipped, 0);
  auto file = nlohmann::json::parse(test::readFile(seenFile()), nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file.size(), 201u);
}

// Keys from many emitters all reach the file (written behind Emit, coalesced);
// Flush waits for them, and destroying the hub writes what is left.
TEST_F(EventHubTest, EveryAcceptedKeyReachesTheFile) {
  timings.eventsPerPrinterHour = 1'000'000;  // one stand-in printer raises them all
  start();
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        hub->Emit(ev("hms", "x", "k" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& th : emitters) th.join();
  hub->Flush();
  auto file = nlohmann::json::parse(test::readFile(seenFile()), nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file.size(), 1000u);
  EXPECT_EQ(file["k3-249"], formatRFC3339Local(clock.now()));

  hub->Emit(ev("hms", "last", "last-key"));
  hub.reset();
  file = nlohmann::json::parse(test::readFile(seenFile()), nullptr, false);
  EXPECT_EQ(file.size(), 1001u);
  EXPECT_TRUE(file.contains("last-key"));
}

TEST_F(EventHubTest, UnwritableSeenFileStillDeduplicatesInMemory) {
  fs::create_directory(seenFile());  // neither readable as a file nor replaceable
  start();
  hub->Emit(ev("hms", "a", "k"));
  hub->Emit(ev("hms", "b", "k"));
  EXPECT_EQ(bodies(hub->Recent()), (std::vector<std::string>{"a"}));
  hub->Flush();
  EXPECT_TRUE(fs::is_directory(seenFile()));
  EXPECT_FALSE(fs::exists(seenFile().string() + ".tmp"));
}

TEST_F(EventHubTest, RecentKeepsTheNewestFifty) {
  start();
  for (int i = 0; i <= 50; ++i) hub->Emit(ev("hms", std::to_string(i)));
  auto recent = hub->Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().body, "50");
  EXPECT_EQ(recent.back().body, "1");
}

TEST_F(EventHubTest, PublishedDocumentFields) {
  start("tr");
  Event full = ev("print_finished", "benchy.3mf 12 g");
  full.printerId = "p/1";
  full.slot = "5";
  full.job = {{"file", "benchy.3mf"}, {"grams", 12.5}};
  full.created = at("2026-02-28T08:30:00.5Z");
  hub->Emit(full);
  hub->Emit(ev("spool_changed", "no slot, no job"));  // Created zero: stamped now
  Event emptyJob = ev("hms", "empty job");
  emptyJob.job = Value::object();
  hub->Emit(emptyJob);
  ASSERT_TRUE(waitCreates(3));

  auto creates = store.creates();
  for (const auto& c : creates) EXPECT_EQ(c.path, (DocPath{"users", "uid-1", "events"}));
  Value want = {
      {"type", "print_finished"},
      {"printerId", "p/1"},
      {"printerName", "X1"},
      {"title", "Baskı bitti — X1"},
      {"body", "benchy.3mf 12 g"},
      {"originDeviceId", "dev-1"},
      {"createdAt", makeTime(at("2026-02-28T08:30:00.5Z"))},
      {"slot", "5"},
      {"job", {{"file", "benchy.3mf"}, {"grams", 12.5}}},
  };
  EXPECT_EQ(creates[0].fields, want);
  EXPECT_TRUE(isTime(creates[0].fields["createdAt"]));

  Value bare = creates[1].fields;
  EXPECT_EQ(bare.size(), 7u) << bare.dump();
  EXPECT_FALSE(bare.contains("slot"));
  EXPECT_FALSE(bare.contains("job"));
  EXPECT_EQ(str(bare, "title"), "Makara değişti — X1");
  EXPECT_EQ(timeOf(bare["createdAt"]), clock.now());

  EXPECT_EQ(creates[2].fields["job"], Value::object());
}

// An event used to be given up after its sixth failure (about five minutes
// of outage). It is now tried again at a capped pace for as long as it is in
// the outbox, and the later events wait behind it.
TEST_F(EventHubTest, FailuresAreRetriedPastTheFirstSixAtACappedPace) {
  timings.publishRetryCap = 2ms;
  const std::string failed = "Olay hesaba yazılamadı (boom), tekrar denenecek\n";
  const std::string waiting = "Hesaba yazılmayı bekleyen 2 olay var; 0 saniyede bir denenecek\n";
  for (int failures : {5, 6, 9}) {
    SCOPED_TRACE(failures);
    auto before = store.creates().size();
    int logsBefore = logCount(failed);
    int waitingBefore = logCount(waiting);
    start();
    store.failNext(failures);
    hub->Emit(ev("hms", "A"));
    hub->Emit(ev("hms", "B"));
    ASSERT_TRUE(waitCreates(before + failures + 2));
    ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
    hub.reset();

    auto creates = store.creates();
    std::vector<test::FakeDocuments::Call> mine(creates.begin() + before, creates.end());
    std::vector<std::string> wantBodies(failures + 1, "A");
    wantBodies.push_back("B");
    EXPECT_EQ(bodies(mine), wantBodies);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].ok, i >= static_cast<std::size_t>(failures)) << i;
      if (i <= static_cast<std::size_t>(failures)) {
        EXPECT_EQ(mine[i].id, mine[0].id) << i;
      }
    }
    EXPECT_NE(mine.front().id, mine.back().id);
    EXPECT_EQ(logCount(failed) - logsBefore, failures);
    EXPECT_EQ(logCount(waiting) - waitingBefore, failures >= 6 ? 1 : 0);
  }
}

TEST_F(EventHubTest, SignInIsCheckedWhenTheEventsTurnComes) {
  store.closeGate();
  store.failNext(1);
  start();
  hub->Emit(ev("hms", "A"));  // reaches the account signed in, held at the gate
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 1; }));
  session.setSignedIn(false);
  hub->Emit(ev("hms", "B"));  // queued behind A while signed out
  session.setSignedIn(true);
  store.openGate();  // A fails once, is retried; then B is published
  ASSERT_TRUE(waitCreates(3));
  EXPECT_EQ(bodies(store.creates()), (std::vector<std::string>{"A", "A", "B"}));

  // Signed out when its turn comes: listed and logged, and kept for its
  // account until that one is signed in again.
  session.setSignedIn(false);
  hub->Emit(ev("hms", "C"));
  EXPECT_EQ(logCount("Olay: hms — X1 C\n"), 1);
  EXPECT_EQ(hub->Recent().front().body, "C");
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 1; }));
  session.setSignedIn(true);
  hub->Emit(ev("hms", "D"));
  ASSERT_TRUE(waitCreates(5));
  EXPECT_EQ(bodies(store.creates()), (std::vector<std::string>{"A", "A", "B", "C", "D"}));
}

// A full outbox drops its oldest event (logged) and never makes Emit wait.
TEST_F(EventHubTest, FullOutboxDropsTheOldestWithoutWaiting) {
  timings.outboxMaxEvents = 8;
  store.closeGate();
  start();
  hub->Emit(ev("hms", "0"));
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 1; }));  // on its way
  for (int i = 1; i <= 11; ++i) hub->Emit(ev("hms", std::to_string(i)));
  EXPECT_EQ(hub->Recent().front().body, "11");
  EXPECT_EQ(logCount("Olay: hms"), 12);
  EXPECT_EQ(hub->Pending(), 8u);
  EXPECT_EQ(logCount("Olay kutusu dolu (8 olay), en eski olay bırakıldı: hms — X1 "), 4);

  store.openGate();
  ASSERT_TRUE(waitCreates(9));
  hub->Emit(ev("hms", "after"));
  ASSERT_TRUE(waitCreates(10));
  // "0" was already on its way when it was dropped from the outbox.
  std::vector<std::string> want{"0"};
  for (int i = 4; i <= 11; ++i) want.push_back(std::to_string(i));
  want.push_back("after");
  EXPECT_EQ(bodies(store.creates()), want);
}

TEST_F(EventHubTest, LiveJobDocument) {
  start();
  struct Case {
    const char* name;
    Value job;
    Value extra;  // the record's entries that survive
  };
  const Case cases[] = {
      {"record",
       {{"file", "a.3mf"}, {"progress", 40}, {"source", "x"}, {"updatedAt", "y"}},
       {{"file", "a.3mf"}, {"progress", 40}}},
      {"null", Value(), Value::object()},
      {"empty", Value::object(), Value::object()},
      {"not a map", Value::array({1, 2}), Value::object()},
  };
  const SysTime now = clock.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = store.sets().size();
    hub->UpdateLiveJob("bambu/1", c.job);
    ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() > before; }));
    auto call = store.sets().back();
    EXPECT_EQ(call.path, (DocPath{"users", "uid-1", "liveJobs", "bambu/1"}));
    Value want = c.extra;
    want["updatedAt"] = makeTime(now);
    want["source"] = "dev-1";
    EXPECT_EQ(call.fields, want);
  }

  store.failNext(1);
  hub->UpdateLiveJob("p2", Value());
  ASSERT_TRUE(test::waitUntil([&] { return logCount("liveJobs yazılamadı: boom\n") == 1; }));
  // ... and written again a moment later.
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().back().ok; }));
  EXPECT_EQ(store.sets().back().path.back(), "p2");

  auto before = store.sets().size();
  session.setSignedIn(false);
  hub->UpdateLiveJob("p3", Value());
  session.setSignedIn(true);
  hub->UpdateLiveJob("p4", Value());
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() > before; }));
  auto sets = store.sets();
  ASSERT_EQ(sets.size(), before + 1);
  EXPECT_EQ(sets.back().path.back(), "p4");
}

// Writes of one printer's live-job document used to run side by side on the
// worker pool and could finish out of order, leaving an older document. Now
// one is in flight per printer and only the newest waits behind it.
TEST_F(EventHubTest, LiveJobWritesOfOnePrinterAreCoalesced) {
  store.closeGate();
  start();
  hub->UpdateLiveJob("p1", {{"v", 1}});
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 1; }));
  for (int v = 2; v <= 5; ++v) hub->UpdateLiveJob("p1", {{"v", v}});
  hub->UpdateLiveJob("p2", {{"v", 10}});  // another printer is not held up
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 2; }));
  store.openGate();
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() >= 3; }));
  hub.reset();  // waits for the writes under way

  std::map<std::string, std::vector<int>> written;
  for (const auto& call : store.sets()) {
    written[call.path.back()].push_back(call.fields.value("v", 0));
  }
  EXPECT_EQ(written["p1"], (std::vector<int>{1, 5}));
  EXPECT_EQ(written["p2"], (std::vector<int>{10}));

  // Once nothing is in flight, the next update is written at once.
  start();
  hub->UpdateLiveJob("p1", {{"v", 6}});
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() == 4; }));
  EXPECT_EQ(store.sets().back().fields.value("v", 0), 6);
}

TEST_F(EventHubTest, DestroyedDuringABackOffWait) {
  timings.publishBackoffBase = std::chrono::hours(1);
  store.failNext(1);
  start();
  hub->Emit(ev("hms", "A"));
  ASSERT_TRUE(test::waitUntil([&] { return logCount("tekrar denenecek") == 1; }));
  std::atomic<bool> done{false};
  std::thread t([&] {
    hub.reset();
    done = true;
  });
  bool prompt = test::waitUntil([&] { return done.load(); });
  EXPECT_TRUE(prompt) << "the hub waited out its back-off";
  if (prompt) {
    t.join();
  } else {
    t.detach();
  }
}

TEST_F(EventHubTest, LiveJobWriteStillQueuedWhenTheHubGoes) {
  Runtime single(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> after{false};
  hub = NewEventHub(session, store, "dev-1", "en", seenFile(), single.lane(), clock, timings);
  single.work([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 10s, [&] { return release; });
  });
  hub->UpdateLiveJob("p1", Value());  // waits behind the busy worker
  hub.reset();
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  single.work([&] { after = true; });
  ASSERT_TRUE(test::waitUntil([&] { return after.load(); }));
  EXPECT_TRUE(store.sets().empty());
}

// The account stand-in down for an hour, with a restart in the middle: every
// event raised meanwhile arrives once when it comes back, in order, and the
// outbox is empty afterwards.
TEST_F(EventHubTest, AnHourOfOutageLosesAndDoublesNothing) {
  timings.publishRetryCap = 2ms;
  store.failNext(1'000'000);
  start();
  std::vector<std::string> want;
  for (int i = 0; i < 24; ++i) {
    if (i == 12) {  // the program is restarted half-way
      hub.reset();
      start();
    }
    clock.advance(150s);  // 24 × 2.5 minutes
    want.push_back("e" + std::to_string(i));
    hub->Emit(ev("print_finished", want.back(), "bambu:S1|finish|" + std::to_string(i)));
    hub->Emit(ev("print_finished", "repeat", "bambu:S1|finish|" + std::to_string(i)));
  }
  // Well past the six tries that used to end an event's chances.
  ASSERT_TRUE(test::waitUntil([&] { return store.attempts() >= 40; }));
  EXPECT_EQ(hub->Pending(), 24u);
  EXPECT_TRUE(store.documents().empty());
  EXPECT_GE(logCount("Hesaba yazılmayı bekleyen 12 olay var\n"), 1);  // read back at the restart

  store.failNext(0);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  auto docs = store.documents();
  EXPECT_EQ(bodies(docs), want);
  std::set<std::string> ids;
  for (const auto& d : docs) {
    EXPECT_EQ(d.path, (DocPath{"users", "uid-1", "events"}));
    EXPECT_EQ(d.id.size(), 64u);
    ids.insert(d.id);
  }
  EXPECT_EQ(ids.size(), docs.size());
  EXPECT_EQ(logCount("Bekleyen olayların hepsi hesaba yazıldı\n"), 1);

  hub.reset();
  start();
  EXPECT_EQ(hub->Pending(), 0u);
}

// A create whose answer was lost after the account stored it is sent again
// with the same id and counts as delivered: no second document.
TEST_F(EventHubTest, LostAnswerMakesNoSecondDocument) {
  store.loseAnswers(2);
  start();
  hub->Emit(ev("print_finished", "A", "k|A"));
  hub->Emit(ev("hms", "B"));  // no key: an id chosen at acceptance, kept for its retries
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(bodies(store.documents()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(store.attempts(), 4);  // each sent twice: stored, then "already there"
}

// Events are bound to the account they were raised under: an event of A waits
// while B is signed in and goes to A when A is back; B's go to B meanwhile.
TEST_F(EventHubTest, EventsGoOnlyToTheirOwnAccount) {
  timings.outboxRecheck = 2ms;
  store.closeGate();
  start();
  hub->Emit(ev("hms", "of A"));  // held at the gate, then fails once
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 1; }));
  store.failNext(1);
  session.setUID("uid-B");  // A signs out, B signs in
  store.openGate();
  hub->Emit(ev("hms", "of B"));
  ASSERT_TRUE(test::waitUntil([&] { return store.documents().size() == 1; }));
  EXPECT_EQ(store.documents()[0].path, (DocPath{"users", "uid-B", "events"}));
  EXPECT_EQ(hub->Pending(), 1u);

  // Kept across a restart while B is still signed in.
  hub.reset();
  start();
  EXPECT_EQ(hub->Pending(), 1u);
  session.setSignedIn(false);
  session.setUID("uid-1");
  session.setSignedIn(true);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  auto docs = store.documents();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].fields["body"], "of A");
  EXPECT_EQ(docs[1].path, (DocPath{"users", "uid-1", "events"}));
  for (const auto& c : store.creates()) {
    EXPECT_EQ(c.path[1], str(c.fields, "body") == "of A" ? "uid-1" : "uid-B");
  }
}

// Events older than the age limit are dropped with a log line, at start-up
// and while they wait.
TEST_F(EventHubTest, OutboxAgeLimit) {
  timings.outboxMaxAge = std::chrono::hours(24);
  timings.publishRetryCap = 2ms;
  store.failNext(1'000'000);
  start();
  hub->Emit(ev("hms", "old"));
  clock.advance(23h);
  hub->Emit(ev("hms", "young"));
  hub.reset();
  clock.advance(2h);
  start();
  EXPECT_EQ(hub->Pending(), 1u);
  EXPECT_EQ(logCount("Olay kutusunda süresi dolan olay bırakıldı: hms — X1 old\n"), 1);
  clock.advance(24h);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(logCount("Olay kutusunda süresi dolan olay bırakıldı: hms — X1 young\n"), 1);
  store.failNext(0);
  hub->Emit(ev("hms", "new"));
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(bodies(store.documents()), (std::vector<std::string>{"new"}));
}

// A failed live-job write is tried again, doubling its waits; a newer
// document of the same printer replaces the one waiting for its retry, so
// only the newest is ever written again.
TEST_F(EventHubTest, FailedLiveJobWriteRetriesOnlyTheNewest) {
  timings.publishBackoffBase = 20ms;
  timings.publishRetryCap = 20ms;
  start();
  store.failNext(3);
  hub->UpdateLiveJob("p1", {{"v", 1}});
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() == 1; }));
  hub->UpdateLiveJob("p1", {{"v", 2}});  // fails too, and replaces v1's retry
  ASSERT_TRUE(test::waitUntil([&] { return !store.sets().empty() && store.sets().back().ok; }));
  std::vector<int> written;
  for (const auto& call : store.sets()) written.push_back(call.fields.value("v", 0));
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written.back(), 2);
  // v1 failed once; every try after v2 arrived was v2.
  const auto firstTwo = std::find(written.begin(), written.end(), 2);
  EXPECT_TRUE(std::all_of(firstTwo, written.end(), [](int v) { return v == 2; }));
  EXPECT_EQ(logCount("liveJobs yazılamadı: boom\n"), 3);
}

// One event the account refuses for good is set aside (in its own file, so a
// restart keeps it) and the others go on at once; sent again, it keeps its
// document id.
TEST_F(EventHubTest, RefusedEventIsSetAsideAndTheQueueGoesOn) {
  store.refuseBody("bad");
  start();
  hub->Emit(ev("hms", "first"));
  hub->Emit(ev("hms", "bad", "k-bad"));
  hub->Emit(ev("hms", "after"));
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0 && hub->Refused() == 1; }));
  EXPECT_EQ(bodies(store.documents()), (std::vector<std::string>{"first", "after"}));
  EXPECT_EQ(store.attempts(), 3);  // refused once, never tried again on its own
  EXPECT_EQ(logCount("Olay hesap tarafından reddedildi (Firestore yazma hatası 400 "
                     "INVALID_ARGUMENT: bad field); bir kenara kondu: hms — X1 bad\n"),
            1);
  std::string refusedID;
  for (const auto& c : store.creates()) {
    if (str(c.fields, "body") == "bad") refusedID = c.id;
  }

  hub.reset();
  start();
  EXPECT_EQ(hub->Refused(), 1u);
  EXPECT_EQ(hub->Pending(), 0u);
  store.refuseBody("");
  hub->Emit(ev("hms", "later"));
  ASSERT_TRUE(waitCreates(4));
  hub->RetryRefused();
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0 && hub->Refused() == 0; }));
  const auto docs = store.documents();
  EXPECT_EQ(bodies(docs), (std::vector<std::string>{"first", "after", "later", "bad"}));
  EXPECT_EQ(docs.back().id, refusedID);

  // Nothing is left in either file for the next start.
  hub.reset();
  start();
  EXPECT_EQ(hub->Pending(), 0u);
  EXPECT_EQ(hub->Refused(), 0u);
}

// A file that is there and cannot be read (an I/O error, or on Windows a
// file another program holds) is never replaced: the outbox journals beside
// it, the keys stay in memory. Once it reads again, the events journaled
// beside it come back.
TEST_F(EventHubTest, UnreadableFilesAreNeverReplaced) {
  const fs::path outbox = dir / "outbox.jsonl";
  const fs::path beside = dir / "outbox.beside.jsonl";
  test::UnreadableFile unreadableOutbox(outbox);
  test::UnreadableFile unreadableSeen(seenFile());
  if (!readFile(outbox).unreadable()) GTEST_SKIP() << "no file fails a read here";
  session.setSignedIn(false);
  start();
  hub->Emit(ev("print_finished", "kept beside", "k1"));
  hub->Flush();
  hub.reset();
  EXPECT_TRUE(unreadableOutbox.intact());
  EXPECT_TRUE(unreadableSeen.intact());
  EXPECT_EQ(logCount("UYARI: " + outbox.string() + " okunamadı"), 1);
  EXPECT_EQ(logCount("UYARI: " + seenFile().string() + " okunamadı"), 1);
  EXPECT_NE(test::readFile(beside).find("kept beside"), std::string::npos);

  // Readable again (the user fixed it) with an event of its own, and a
  // damaged line: both events wait, the damaged bytes are kept in a copy.
  unreadableOutbox.remove();
  unreadableSeen.remove();
  OutboxEvent own;
  own.id = "own-id";
  own.uid = "uid-1";
  own.accepted = clock.now();
  own.created = clock.now();
  own.type = "hms";
  own.body = "own";
  {
    OutboxFile f(outbox);
    ASSERT_TRUE(f.Rewrite({own}).ok());
  }
  const std::string original = test::readFile(outbox) + "{damaged\n";
  test::writeFile(outbox, original);
  session.setSignedIn(true);
  start();
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(bodies(store.documents()), (std::vector<std::string>{"own", "kept beside"}));
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_EQ(test::readFile(dir / "outbox.jsonl.damaged"), original);
}

// Ages survive wall-clock jumps: a clock moved years ahead and back while
// events wait drops none and expires no key; events accepted under a clock
// years behind (before the program was built) survive its correction and a
// restart.
TEST_F(EventHubTest, ClockJumpsDropNothingAndExpireNoKey) {
  timings.earliestPlausible = at("2026-01-01T00:00:00Z");
  timings.publishRetryCap = 2ms;
  store.failNext(1'000'000);
  start();
  const SysTime real = clock.now();
  hub->Emit(ev("print_finished", "a", "k-a"));
  clock.set(real + 5 * 365 * 24h);  // years ahead
  hub->Emit(ev("print_finished", "b", "k-b"));
  hub->Emit(ev("print_finished", "a again", "k-a"));
  clock.set(real - 6 * 365 * 24h);  // a flat battery: years behind
  hub->Emit(ev("print_finished", "c", "k-c"));
  hub->Emit(ev("print_finished", "b again", "k-b"));
  clock.set(real);  // corrected
  hub->Emit(ev("hms", "d"));
  ASSERT_TRUE(test::waitUntil([&] { return store.attempts() >= 8; }));
  EXPECT_EQ(hub->Pending(), 4u);
  hub.reset();

  start();  // at the right time again
  EXPECT_EQ(hub->Pending(), 4u);
  hub->Emit(ev("print_finished", "c again", "k-c"));
  hub->Emit(ev("print_finished", "b again", "k-b"));
  EXPECT_EQ(logCount("süresi dolan"), 0);
  store.failNext(0);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(bodies(store.documents()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// An event raised signed out is on disk a moment after Emit and belongs to the
// account signed in last: after a kill (the folder as Emit left it) and a
// start under another account, it waits, and goes to its own account once
// that one signs in again.
TEST_F(EventHubTest, SignedOutEventsSurviveAKillAndGoToTheirOwnAccount) {
  start();
  hub->Emit(ev("hms", "signed in"));
  // Stored in the account, and finished with on disk: the publisher may
  // store it before the journal writer reaches it (then it is never written),
  // or after (then its done line follows the store).
  ASSERT_TRUE(waitCreates(1));
  hub->Flush();
  ASSERT_TRUE(test::waitUntil([&] {
    const std::string journal = test::readFile(dir / "outbox.jsonl");
    return journal.find("signed in") == std::string::npos ||
           journal.find("\"done\"") != std::string::npos;
  }));
  session.setSignedIn(false);
  hub->Emit(ev("print_finished", "signed out", "k-out"));
  hub->Flush();        // on disk, as it is a moment after Emit
  test::TempDir copy;  // the data folder as a kill -9 would leave it now
  for (const auto& f : fs::directory_iterator(dir.path())) {
    // A writer's temporary file may be renamed away meanwhile; it is never
    // read at start anyway.
    if (f.path().extension() == ".tmp") continue;
    std::error_code ec;
    fs::copy(f.path(), copy.path() / f.path().filename(), ec);
  }
  hub.reset();
  for (const auto& f : fs::directory_iterator(dir.path())) fs::remove_all(f.path());
  for (const auto& f : fs::directory_iterator(copy.path())) {
    fs::copy(f.path(), dir.path() / f.path().filename());
  }

  session.setUID("uid-2");
  session.setSignedIn(true);
  start();
  EXPECT_EQ(hub->Pending(), 1u);
  hub->Emit(ev("hms", "second account"));
  ASSERT_TRUE(waitCreates(2));
  session.setUID("uid-1");
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  const auto docs = store.documents();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(str(docs[1].fields, "body"), "second account");
  EXPECT_EQ(docs[1].path, (DocPath{"users", "uid-2", "events"}));
  EXPECT_EQ(str(docs[2].fields, "body"), "signed out");
  EXPECT_EQ(docs[2].path, (DocPath{"users", "uid-1", "events"}));
}

// A live-job write that failed is retried only into the account it was
// offered for: after a switch of accounts it is dropped.
TEST_F(EventHubTest, LiveJobRetryNeverLandsInAnotherAccount) {
  start();
  store.closeGate();
  hub->UpdateLiveJob("p1", {{"v", 1}});
  ASSERT_TRUE(test::waitUntil([&] { return store.entered() == 1; }));
  store.failNext(1);
  session.setUID("uid-2");  // another account while the write is on its way
  store.openGate();
  ASSERT_TRUE(test::waitUntil([&] {
    return logCount("liveJobs yazılmadı: yazıcı p1 için istenen hesap artık açık değil") == 1;
  }));
  hub->UpdateLiveJob("p2", {{"v", 2}});
  ASSERT_TRUE(test::waitUntil([&] { return store.sets().size() == 2; }));
  const auto sets = store.sets();
  EXPECT_EQ(sets[0].path, (DocPath{"users", "uid-1", "liveJobs", "p1"}));
  EXPECT_FALSE(sets[0].ok);
  EXPECT_EQ(sets[1].path, (DocPath{"users", "uid-2", "liveJobs", "p2"}));
}

// One printer's flood of new codes is cut at its hourly budget, with one log
// line; another printer's events still go through, and the next hour the
// flooding printer has its budget again.
TEST_F(EventHubTest, FloodingPrinterIsHeldToItsBudget) {
  timings.eventsPerPrinterHour = 5;
  start();
  for (int i = 0; i < 20; ++i)
    hub->Emit(ev("hms", "code " + std::to_string(i), "k" + std::to_string(i)));
  Event other = ev("print_finished", "other printer", "k-other");
  other.printerId = "printer-2";
  hub->Emit(other);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0 && store.creates().size() == 6; }));
  EXPECT_EQ(logCount("bir saatte 5 olaydan fazlasını bildirdi"), 1);
  EXPECT_EQ(bodies(store.documents()).back(), "other printer");
  clock.advance(1h);
  hub->Emit(ev("hms", "next hour", "k-next"));
  ASSERT_TRUE(waitCreates(7));
}

}  // namespace
}  // namespace pelvu

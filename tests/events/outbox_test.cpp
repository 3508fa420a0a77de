#include "events/outbox.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cloud/firestore.h"
#include "core/log.h"
#include "core/runtime.h"
#include "events/event_hub.h"
#include "support/fake_account.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OutboxEvent oe(std::string id, std::string body, std::string uid = "uid-1") {
  OutboxEvent e;
  e.id = std::move(id);
  e.uid = std::move(uid);
  e.type = "hms";
  e.printerName = "X1";
  e.body = std::move(body);
  e.accepted = SysTime(std::chrono::seconds(1'700'000'000));
  e.created = e.accepted + 1ns;
  return e;
}

std::vector<std::string> bodiesOf(const std::vector<OutboxEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.body);
  return out;
}

TEST(EventDocumentID, FitsTheStoreAndIsStable) {
  const SysTime t = SysTime(std::chrono::seconds(1'700'000'000));
  const std::string id = eventDocumentID("uid-1", "bambu:S1|finish|0", t);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_TRUE(validDocumentID(id));
  EXPECT_EQ(eventDocumentID("uid-1", "bambu:S1|finish|0", t), id);
  // The same key accepted again after its seen entry expired is a new event.
  EXPECT_NE(eventDocumentID("uid-1", "bambu:S1|finish|0", t + 8 * 24h), id);
  EXPECT_NE(eventDocumentID("uid-2", "bambu:S1|finish|0", t), id);
  // Where the key ends and the time begins is not ambiguous.
  EXPECT_NE(eventDocumentID("uid-1", "a", t), eventDocumentID("uid-1\0a", "", t));
  const std::string r1 = eventDocumentID("uid-1", "", t), r2 = eventDocumentID("uid-1", "", t);
  EXPECT_NE(r1, r2);
  EXPECT_TRUE(validDocumentID(r1));

  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},   {std::string(1500, 'a'), true},
      {"__x", true},   {"", false},
      {".", false},    {"..", false},
      {"a/b", false},  {"__x__", false},
      {"____", false}, {std::string(1501, 'a'), false},
      {"a\nb", false}, {"ü", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validDocumentID(c.id), c.ok) << c.id;
}

class OutboxFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "outbox.jsonl"; }
  std::vector<OutboxEvent> load(int* skipped = nullptr) {
    OutboxFile f(file());
    return f.Load(skipped);
  }
  test::TempDir dir;
};

TEST_F(OutboxFileTest, JournalRoundTripAndDamage) {
  {
    OutboxFile f(file());
    EXPECT_TRUE(f.Load().empty());
    OutboxEvent full = oe("a", "benchy · 12 g");
    full.key = "k\xff";
    full.slot = "5";
    full.job = {{"file", "a.3mf"}, {"grams", 12.5}};
    ASSERT_TRUE(f.Add(full).ok());
    ASSERT_TRUE(f.Add(oe("b", "B")).ok());
    ASSERT_TRUE(f.Add(oe("c", "C")).ok());
    EXPECT_FALSE(f.Done("b", 2));
  }
  EXPECT_EQ(test::filePerms(file()), 0600u);
  auto got = load();
  ASSERT_EQ(bodiesOf(got), (std::vector<std::string>{"benchy · 12 g", "C"}));
  EXPECT_EQ(got[0].key, "k\xEF\xBF\xBD");
  EXPECT_EQ(got[0].slot, "5");
  EXPECT_EQ(got[0].job, (Value{{"file", "a.3mf"}, {"grams", 12.5}}));
  EXPECT_EQ(got[0].accepted, oe("", "").accepted);
  EXPECT_EQ(got[0].created, oe("", "").created);
  EXPECT_EQ(got[0].uid, "uid-1");

  const std::string good = test::readFile(file());
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> bodies;
    int skipped;
  };
  const Case cases[] = {
      {"torn last line", good + good.substr(0, good.size() / 3), {"benchy · 12 g", "C"}, 1},
      {"torn done line", good + "{\"op\":\"done\",\"id\":\"c\"", {"benchy · 12 g", "C"}, 1},
      {"damaged line in the middle",
       good.substr(0, good.find('\n') + 1) + std::string("\x00\x00garbage\n", 10) +
           good.substr(good.find('\n') + 1),
       {"benchy · 12 g", "C"},
       1},
      {"zeros after a crash", good + std::string(64, '\0'), {"benchy · 12 g", "C"}, 1},
      {"twice the same id", good + good, {"benchy · 12 g", "C"}, 2},
      // Accepted before any account was known here: kept for the first one.
      {"add without account", "{\"op\":\"add\",\"id\":\"x\",\"uid\":\"\",\"event\":{}}\n", {""}, 0},
      {"add without id", "{\"op\":\"add\",\"id\":\"\",\"uid\":\"u\",\"event\":{}}\n", {}, 1},
      {"not json at all", "\xff\xfe", {}, 1},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(file(), c.content);
    int skipped = -1;
    {
      OutboxFile f(file());
      EXPECT_EQ(bodiesOf(f.Load(&skipped)), c.bodies);
      EXPECT_EQ(skipped, c.skipped);
      // Rewritten when read: what is appended next is read back whole.
      ASSERT_TRUE(f.Add(oe("new", "new")).ok());
    }
    auto want = c.bodies;
    want.push_back("new");
    EXPECT_EQ(bodiesOf(load(&skipped)), want);
    EXPECT_EQ(skipped, 0);
  }
}

TEST_F(OutboxFileTest, RewrittenOnceDoneLinesOutnumberTheWaiting) {
  OutboxFile f(file());
  f.Load();
  ASSERT_TRUE(f.Add(oe("keep", "keep")).ok());
  bool asked = false;
  for (int i = 0; i < 300 && !asked; ++i) {
    const std::string id = "e" + std::to_string(i);
    ASSERT_TRUE(f.Add(oe(id, id)).ok());
    asked = f.Done(id, 1);
  }
  ASSERT_TRUE(asked);
  const auto before = fs::file_size(file());
  ASSERT_TRUE(f.Rewrite({oe("keep", "keep")}).ok());
  EXPECT_LT(fs::file_size(file()), before / 100);
  ASSERT_TRUE(f.Add(oe("after", "after")).ok());
  EXPECT_EQ(bodiesOf(load()), (std::vector<std::string>{"keep", "after"}));
}

#ifndef _WIN32
// The program killed at random moments (fork and SIGKILL) and a full disk (a
// small tmpfs) are made with Linux means; on Windows the outbox runs the same
// code, and the tests above cover its file format and rewriting there.

// ---- a document store in a file, shared by the processes of one test ------

// Creates append "id<TAB>body" lines to a file; an id already there is
// "already exists". One create in five fails before storing, one in five
// stores and then loses its answer. The hub reaches it through the fake
// document store (attach).
class FileStore final {
 public:
  FileStore(fs::path file, unsigned seed) : file_(std::move(file)), rng_(seed) {}
  // The fake store answers every create with an id from this file.
  void attach(test::FakeDocuments& docs) {
    docs.scriptCreateWithID([this](const DocPath&, const std::string& id, const Value& fields) {
      return create(id, fields);
    });
  }
  Result<DocumentStore::Creation> create(const std::string& id, const Value& fields) {
    const int dice = static_cast<int>(rng_() % 5);
    if (dice == 0) return Error{ErrorCode::Failed, "kapalı"};
    for (const auto& [have, body] : documents(file_)) {
      if (have == id) return DocumentStore::Creation::AlreadyThere;
    }
    const std::string line = id + "\t" + str(fields, "body") + "\n";
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error{ErrorCode::Failed, "store"};
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::fsync(fd);
    ::close(fd);
    if (!ok) return Error{ErrorCode::Failed, "store"};
    if (dice == 1) return Error{ErrorCode::Failed, "yanıt kayboldu"};
    return DocumentStore::Creation::Created;
  }

  static std::vector<std::pair<std::string, std::string>> documents(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab != std::string::npos) out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return out;
  }

 private:
  fs::path file_;
  std::mt19937 rng_;
};

// The program killed with SIGKILL at random moments while it raises and
// delivers events, then started again: every event known to be on disk
// arrives exactly once, nothing arrives twice, and the outbox always reads.
TEST(OutboxKill, AcknowledgedEventsArriveExactlyOnce) {
  test::TempDir dir;
  const fs::path store = dir / "store.txt";
  const fs::path seen = dir / "seen_events.json";
  EventTimings t;
  t.publishBackoffBase = 1ms;
  t.publishRetryCap = 1ms;
  t.outboxRecheck = 1ms;
  t.eventsPerPrinterHour = 1'000'000;  // one stand-in printer raises them all
  std::set<std::string> acked;
  std::mt19937 rng(12345);

  auto child = [&](int round, int writeFd) {
    setLogToStderr(false);
    setupLogAt(dir / "pelvu.log");
    Runtime rt(1, 1);
    FileStore file(store, static_cast<unsigned>(round) * 7919u + 1u);
    test::FakeSession session;  // signed in as "uid-1"
    test::FakeDocuments docs;
    file.attach(docs);
    auto hub =
        NewEventHub(session, docs, "dev-1", "en", seen, rt.lane(), SystemClock::instance(), t);
    // Events count as acknowledged once Flush says they are on disk; those
    // raised since may be lost with their keys (a detection then repeats).
    std::string batch;
    for (int i = 0; i < 400; ++i) {
      Event e;
      e.type = "hms";
      e.printerName = "X1";
      e.body = "r" + std::to_string(round) + "-" + std::to_string(i);
      e.dedupKey = i % 2 == 0 ? "key|" + e.body : "";  // with and without a key
      hub->Emit(e);
      batch += e.body + "\n";
      if (i % 8 == 7) {
        hub->Flush();
        if (::write(writeFd, batch.data(), batch.size()) < 0) break;
        batch.clear();
      }
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(5s);  // delivering; killed long before this ends
    ::_exit(0);
  };

  const int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(round, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      acked.insert(text.substr(pos, nl - pos));
    }
    // The outbox reads: at most a torn last line. (A child killed before it
    // opened the outbox, on a busy machine, left none yet.)
    if (!fs::exists(dir / "outbox.jsonl")) continue;
    fs::copy_file(dir / "outbox.jsonl", dir / "copy.jsonl", fs::copy_options::overwrite_existing);
    int skipped = 0;
    OutboxFile copy(dir / "copy.jsonl");
    (void)copy.Load(&skipped);
    EXPECT_LE(skipped, 1) << "round " << round;
  }
  ASSERT_FALSE(acked.empty());

  // A last run that is left to deliver everything.
  {
    setLogToStderr(false);
    test::TempDir logs;
    setupLogAt(logs.path() / "pelvu.log");
    Runtime rt(1, 1);
    FileStore file(store, 99);
    test::FakeSession session;
    test::FakeDocuments docs;
    file.attach(docs);
    auto hub =
        NewEventHub(session, docs, "dev-1", "en", seen, rt.lane(), SystemClock::instance(), t);
    ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }, 30s));
  }
  std::map<std::string, int> copies;
  std::set<std::string> ids;
  for (const auto& [id, body] : FileStore::documents(store)) {
    ++copies[body];
    EXPECT_TRUE(ids.insert(id).second) << "id stored twice: " << id;
  }
  for (const auto& [body, n] : copies) EXPECT_EQ(n, 1) << body;
  for (const auto& body : acked) EXPECT_EQ(copies.count(body), 1u) << "lost: " << body;
  std::cout << "[ figures ] " << rounds << " kills, " << acked.size() << " events acknowledged, "
            << copies.size() << " stored\n";
}

// A 64 KiB disk of its own (tmpfs; needs root), unmounted at the end, that
// fill() fills up and makeRoom() empties again.
class SmallDisk {
 public:
  SmallDisk() : path_(dir_ / "small") {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }
  void fill() {
    std::ofstream out(path_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && out; ++i) out.write(block.data(), block.size()), out.flush();
  }
  void makeRoom() { fs::remove(path_ / "filler"); }

 private:
  test::TempDir dir_;
  fs::path path_;
  bool mounted_ = false;
};

// A full disk when the outbox is written: the event is logged as not kept
// (it still goes out from memory), nothing breaks, and the next event is
// kept once there is room again.
TEST(OutboxDisk, FullDiskKeepsNothingThenRecovers) {
  test::TempDir dir;
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  const fs::path mnt = disk.path();
  test::TempDir logs;
  setLogToStderr(false);
  setupLogAt(logs.path() / "pelvu.log");

  test::FakeSession session;
  test::FakeDocuments docs;
  docs.failNext(1'000'000);
  Runtime rt(1, 2);
  EventTimings t;
  t.publishBackoffBase = 1ms;
  t.publishRetryCap = 1ms;
  auto hub = NewEventHub(session, docs, "dev-1", "en", mnt / "seen_events.json", rt.lane(),
                         SystemClock::instance(), t);
  auto emit = [&](const std::string& body) {
    Event e;
    e.type = "hms";
    e.printerName = "X1";
    e.body = body;
    hub->Emit(e);
  };
  emit("before");
  hub->Flush();  // the journal writer has put it on disk
  disk.fill();
  emit(std::string(8192, 'L'));  // a line that cannot fit
  hub->Flush();
  disk.makeRoom();
  emit("after");
  hub->Flush();
  EXPECT_EQ(hub->Pending(), 3u);
  const std::string log = test::readFile(logs.path() / "pelvu.log");
  EXPECT_NE(log.find("Olay diske yazılamadı (No space left on device), saklanmadı: hms — X1 L"),
            std::string::npos)
      << log;

  int skipped = -1;
  fs::copy_file(mnt / "outbox.jsonl", dir / "copy.jsonl");
  OutboxFile copy(dir / "copy.jsonl");
  EXPECT_EQ(bodiesOf(copy.Load(&skipped)), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(skipped, 0);

  docs.failNext(0);
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  EXPECT_EQ(docs.documents().size(), 3u);
  hub.reset();
}

// Sets or clears the append-only attribute, which lets a file grow but never
// be cut: a disk on which the cut after a failed write fails.
bool setAppendOnly(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A full disk on which the journal cannot be cut back either: a half line
// stays at its end. The next event must still be read back whole after it,
// both after an add that failed part-way and after a torn last line found
// at start.
TEST(OutboxDisk, AHalfLineThatCannotBeCutLosesNoLaterEvent) {
  test::TempDir dir;
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  const fs::path mnt = disk.path();
  const fs::path added = mnt / "added.jsonl", torn = mnt / "torn.jsonl";
  struct Writable {
    std::vector<fs::path> files;
    ~Writable() {
      for (const auto& f : files) setAppendOnly(f, false);
    }
  } writable{{added, torn}};
  test::TempDir logs;
  setLogToStderr(false);
  setupLogAt(logs.path() / "pelvu.log");
  auto readBack = [&](const fs::path& p, int& skipped) {
    setAppendOnly(p, false);
    const fs::path copy = dir / p.filename();
    fs::copy_file(p, copy, fs::copy_options::overwrite_existing);
    OutboxFile f(copy);
    return bodiesOf(f.Load(&skipped));
  };

  {
    SCOPED_TRACE("an add that failed part-way");
    OutboxFile f(added);
    f.Load();
    ASSERT_TRUE(f.Add(oe("a", "before")).ok());
    if (!setAppendOnly(added, true)) GTEST_SKIP() << "no append-only files here";
    const auto size = fs::file_size(added);
    disk.fill();
    EXPECT_FALSE(f.Add(oe("b", std::string(8192, 'L'))).ok());
    ASSERT_GT(fs::file_size(added), size) << "the half line was cut after all";
    disk.makeRoom();
    ASSERT_TRUE(f.Add(oe("c", "after")).ok());
    int skipped = -1;
    EXPECT_EQ(readBack(added, skipped), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(skipped, 1);
  }
  {
    SCOPED_TRACE("a torn last line at start");
    {
      OutboxFile f(torn);
      f.Load();
      ASSERT_TRUE(f.Add(oe("a", "before")).ok());
      ASSERT_TRUE(f.Add(oe("b", "cut off")).ok());
    }
    std::string text = test::readFile(torn);
    test::writeFile(torn, text.substr(0, text.size() - 20));
    ASSERT_TRUE(setAppendOnly(torn, true));
    disk.fill();
    OutboxFile f(torn);
    int skipped = -1;
    EXPECT_EQ(bodiesOf(f.Load(&skipped)), (std::vector<std::string>{"before"}));
    EXPECT_EQ(skipped, 1);
    disk.makeRoom();
    ASSERT_TRUE(f.Add(oe("c", "after")).ok());
    EXPECT_EQ(readBack(torn, skipped), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(skipped, 1);
  }
  EXPECT_NE(test::readFile(logs.path() / "pelvu.log").find("kısaltılamadı"), std::string::npos);
}

#endif  // _WIN32

}  // namespace
}  // namespace pelvu

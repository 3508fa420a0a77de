#include "bambu/job_fetch.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "bambu/ftps_test_support.h"
#include "core/log.h"
#include "core/runtime.h"
#include "jobfile/gcode_stats.h"
#include "peers/ftps_script_peer.h"
#include "support/test_support.h"
#include "watch/printer_log.h"

namespace pelvu {
namespace {

using peers::FtpsScriptPeer;
using peers::ScriptPeerOptions;

// What a monitor would keep of its fetches: the results, on its strand.
struct FetchResults {
  std::mutex mu;
  std::vector<std::optional<SliceInfo>> results;
  std::vector<bool> missing;  // fileMissing of each result
  std::atomic<bool> offStrand{false};
};

class JobFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
  }
  void TearDown() override { setLogToStderr(true); }
  std::string log() const { return test::readFile(dir_ / "pelvu.log"); }

  FetchRequest request(const FtpsScriptPeer& p, std::string subtask, std::string gcode) {
    FetchRequest r;
    r.ip = p.address();
    r.port = p.port();
    r.accessCode = "12345678";
    r.printerName = "Atölye";
    r.subtaskName = std::move(subtask);
    r.gcodeFile = std::move(gcode);
    r.token = std::make_shared<FetchToken>();
    r.doneOn = strand_;
    return r;
  }

  FetchDone collect(const std::shared_ptr<FetchResults>& m) {
    return [m, strand = strand_](FetchResult r) {
      if (!strand.running_in_this_thread()) m->offStrand = true;
      std::lock_guard l(m->mu);
      m->results.push_back(std::move(r.slice));
      m->missing.push_back(r.fileMissing);
    };
  }

  static std::size_t count(const std::shared_ptr<FetchResults>& m) {
    std::lock_guard l(m->mu);
    return m->results.size();
  }

  test::TempDir dir_;
  Runtime rt_{1, 4};
  BambuContext ctx_ = bambuContext(defaultMonitorContext(rt_, nullptr));
  boost::asio::strand<boost::asio::any_io_executor> strand_ = boost::asio::make_strand(ctx_.io);
};

TEST_F(JobFetch, SourcesInOrder) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t cutAfter;
    std::optional<double> wantGrams;
    const char* wantLog;
  } cases[] = {
      {"3MF slice metadata",
       {{"/cache/Cube.3mf", test::job3mf("#F500C7", 12.5)},
        {"/sdcard/Cube.gcode", test::kTwoToolGcode}},
       SIZE_MAX,
       12.5,
       nullptr},
      {"G-code when there is no 3MF",
       {{"/sdcard/Cube.gcode", test::kTwoToolGcode}},
       SIZE_MAX,
       3.0,
       nullptr},
      // A cut archive has lost its directory: the G-code (shorter than the cut) decides.
      {"G-code after a cut 3MF",
       {{"/cache/Cube.3mf", test::job3mf()}, {"/sdcard/Cube.gcode", test::kTwoToolGcode}},
       150,
       3.0,
       nullptr},
      {"G-code after a 3MF without metadata",
       {{"/cache/Cube.3mf", test::makeZip({{"3D/3dmodel.model", "x"}})},
        {"/sdcard/Cube.gcode", test::kTwoToolGcode}},
       SIZE_MAX,
       3.0,
       nullptr},
      {"neither",
       {},
       SIZE_MAX,
       std::nullopt,
       "İş dosyası yerel ağdan okunamadı (Atölye): Cube [Cube.gcode]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeerOptions o;
    o.files = c.files;
    o.cutAfter = c.cutAfter;
    FtpsScriptPeer p(o);
    ASSERT_TRUE(p.Start());
    auto m = std::make_shared<FetchResults>();
    fetchSlice(ctx_, request(p, "Cube", "/sdcard/Cube.gcode"), collect(m));
    ASSERT_TRUE(test::waitUntil([&] { return count(m) == 1; }));
    EXPECT_FALSE(m->offStrand);
    const auto& got = m->results.front();
    EXPECT_EQ(m->missing.front(), !c.wantGrams.has_value() && c.files.empty());
    ASSERT_EQ(got.has_value(), c.wantGrams.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->totalGrams, *c.wantGrams);
    }
    if (c.wantLog != nullptr) {
      EXPECT_NE(log().find(c.wantLog), std::string::npos) << log();
    }
    EXPECT_EQ(ctx_.fetches->running(), 0u);
  }
}

// A lane whose jobs wait until the test runs them, one at a time.
class HeldLane {
 public:
  WorkLane lane() {
    return [this](Job j) {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(j));
    };
  }
  std::size_t waiting() {
    std::lock_guard l(mu_);
    return jobs_.size();
  }
  void runOne() {
    Job j;
    {
      std::lock_guard l(mu_);
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    j();
  }

 private:
  std::mutex mu_;
  std::deque<Job> jobs_;
};

// Two tools over many layers, several read blocks long, the config block at
// the end: whatever arrives on the loop, the totals are made on the lane.
std::string longTwoToolGcode() {
  std::string g =
      "; total filament weight [g] : 2.50,1.25\n"
      "M83\n";
  for (int layer = 1; g.size() < 4 * kGcodeReadBlock; ++layer) {
    g += ";LAYER_CHANGE\n";
    g += "T" + std::to_string(layer % 2) + "\n";
    for (int i = 0; i < 20; ++i) g += "G1 X10.125 Y20.5 E0.0125 ; infill move\n";
  }
  g += "; filament_colour = #FF0000;#00FF00\n; filament_type = PLA;PETG\n";
  return g;
}

TEST_F(JobFetch, PlainGcodeIsParsedOnTheLaneWithTheSameTotals) {
  const std::string gcode = longTwoToolGcode();
  ScriptPeerOptions o;
  o.files["/sdcard/Cube.gcode"] = gcode;
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  HeldLane held;
  BambuContext ctx = ctx_;
  ctx.work = held.lane();
  auto m = std::make_shared<FetchResults>();
  fetchSlice(ctx, request(p, "Cube", "/sdcard/Cube.gcode"), collect(m));
  // Nothing but the lane makes the totals: each job waits for the test.
  int ran = 0;
  for (int i = 0; i < 1000 && count(m) == 0; ++i) {
    ASSERT_TRUE(test::waitUntil([&] { return held.waiting() > 0 || count(m) > 0; }));
    if (count(m) > 0) break;
    held.runOne();
    ++ran;
  }
  ASSERT_TRUE(test::waitUntil([&] { return count(m) == 1; }));
  // Each full block (a read of at most 64 KiB past its size) and the end
  // took a job of their own: the file went through in blocks, not whole.
  const std::size_t largestBlock = kGcodeReadBlock + (std::size_t{64} << 10);
  EXPECT_GE(ran, static_cast<int>(gcode.size() / largestBlock) + 1);
  EXPECT_EQ(held.waiting(), 0u);

  GcodeParser whole(true);
  whole.push(gcode);
  whole.finish();
  const std::optional<SliceInfo> want = toSliceInfo(whole.stats());
  ASSERT_TRUE(want && want->layers);
  const auto& got = m->results.front();
  ASSERT_TRUE(got && got->layers);
  EXPECT_EQ(got->totalGrams, want->totalGrams);
  ASSERT_EQ(got->filaments.size(), 2u);
  ASSERT_EQ(got->filaments.size(), want->filaments.size());
  for (std::size_t i = 0; i < want->filaments.size(); ++i) {
    EXPECT_EQ(got->filaments[i].colorHex, want->filaments[i].colorHex);
    EXPECT_EQ(got->filaments[i].material, want->filaments[i].material);
    EXPECT_EQ(got->filaments[i].grams, want->filaments[i].grams);
    EXPECT_EQ(got->filaments[i].meters, want->filaments[i].meters);
  }
  EXPECT_EQ(got->filaments[1].colorHex, "#00FF00");  // from the file's last lines
  EXPECT_EQ(got->layers->layers, want->layers->layers);
  EXPECT_EQ(got->layers->grams, want->layers->grams);
}

// Only a printer that answered for every path and holds the file under none
// of them says the file is missing; a refusal, a failed transfer or a file
// that is there but unusable do not.
TEST_F(JobFetch, AFileOnNoPathIsMissingAndNothingElseIs) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::string loginReply;
    std::string subtask, gcode;
    bool wantMissing;
  } cases[] = {
      {"no file at all", {}, "230 Logged in", "Cube", "/sdcard/Cube.gcode", true},
      {"no 3MF and no G-code candidate",
       {},
       "230 Logged in",
       "Cube",
       "Metadata/plate_1.gcode",
       true},
      {"a shortened name listed nowhere",
       {},
       "230 Logged in",
       "Kutu_kapak_ust_parcasi...",
       "",
       true},
      {"nothing to look for", {}, "230 Logged in", "", "Metadata/plate_1.gcode", false},
      {"access code refused", {}, "530 Login incorrect", "Cube", "/sdcard/Cube.gcode", false},
      {"a 3MF without metadata",
       {{"/cache/Cube.3mf", test::makeZip({{"3D/3dmodel.model", "x"}})}},
       "230 Logged in",
       "Cube",
       "Metadata/plate_1.gcode",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeerOptions o;
    o.files = c.files;
    o.loginReply = c.loginReply;
    FtpsScriptPeer p(o);
    ASSERT_TRUE(p.Start());
    auto m = std::make_shared<FetchResults>();
    fetchSlice(ctx_, request(p, c.subtask, c.gcode), collect(m));
    ASSERT_TRUE(test::waitUntil([&] { return count(m) == 1; }));
    EXPECT_FALSE(m->results.front().has_value());
    EXPECT_EQ(m->missing.front(), c.wantMissing);
  }
}

// A printer whose fetches fail one after another writes within its log
// budget like every other line about it.
TEST_F(JobFetch, FailedFetchesCountAgainstThePrintersLogBudget) {
  ScriptPeerOptions o;
  o.loginReply = "530 Login incorrect";
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  PrinterLogLimits limits;
  limits.burst = 3;
  limits.refill = std::chrono::hours(1);
  limits.summary = std::chrono::hours(1);
  auto printerLog = std::make_shared<PrinterLog>(nullptr, limits);
  auto m = std::make_shared<FetchResults>();
  constexpr int kFetches = 4;
  for (int i = 0; i < kFetches; ++i) {
    FetchRequest r = request(p, "Cube", "/sdcard/Cube.gcode");
    r.log = printerLog;
    fetchSlice(ctx_, std::move(r), collect(m));
    ASSERT_TRUE(test::waitUntil([&] { return count(m) == static_cast<std::size_t>(i + 1); }));
  }
  // Each failed fetch has two lines: why the 3MF was not read, and that no file was.
  const std::string text = log();
  const auto occurrences = [&text](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("3MF indirilemedi (" + p.address() + "): FTPS girişi reddedildi"), 2u)
      << text;
  EXPECT_EQ(occurrences("İş dosyası yerel ağdan okunamadı (Atölye): Cube [Cube.gcode]"), 1u)
      << text;
  EXPECT_EQ(printerLog->heldBack(), 2u * kFetches - 3);
}

TEST_F(JobFetch, CancelledWhileTheServerIsSilent) {
  ScriptPeerOptions o;
  o.greet = false;  // the fetch would wait for the full reply limit
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  auto m = std::make_shared<FetchResults>();
  FetchRequest r = request(p, "Cube", "/sdcard/Cube.gcode");
  auto token = r.token;
  std::weak_ptr<FetchResults> weak = m;
  fetchSlice(ctx_, std::move(r), collect(m));
  ASSERT_TRUE(test::waitUntil([&] { return p.connections() == 1; }));
  // The monitor stops and lets go of itself; the fetch holds it until done.
  token->cancel();
  m.reset();
  ASSERT_TRUE(test::waitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(ctx_.fetches->running(), 0u);
  EXPECT_EQ(log().find("okunamadı"), std::string::npos);  // nothing logged for a cancelled fetch
}

TEST_F(JobFetch, OnePrinterFetchesOneAtATimeAndCancelledWaitersNeverConnect) {
  ScriptPeerOptions o;
  o.files["/cache/Cube.3mf"] = test::job3mf();
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  auto lane = FetchLimiter::create(1);
  auto m = std::make_shared<FetchResults>();
  std::vector<std::shared_ptr<FetchToken>> tokens;
  for (int i = 0; i < 4; ++i) {
    FetchRequest r = request(p, "Cube", "/sdcard/Cube.gcode");
    r.printerLane = lane;
    tokens.push_back(r.token);
    fetchSlice(ctx_, std::move(r), collect(m));
  }
  tokens[3]->cancel();  // a job that changed before its fetch began
  ASSERT_TRUE(test::waitUntil([&] { return count(m) == 4; }));
  // The sessions never interleave: each connection's commands come as one run.
  const std::vector<int> ids = p.commandConnections();
  std::set<int> finished;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] != ids[i - 1]) {
      EXPECT_FALSE(finished.count(ids[i])) << "connection " << ids[i] << " came back";
      finished.insert(ids[i - 1]);
    }
  }
  EXPECT_LE(p.connections(), 3);
  std::size_t withTotals = 0;
  for (const auto& r : m->results) withTotals += r.has_value() ? 1 : 0;
  EXPECT_GE(withTotals, 2u);
  EXPECT_EQ(lane->running(), 0u);
  EXPECT_EQ(lane->waiting(), 0u);
}

// A silent printer holds nothing but its own fetch: with a work lane of a
// single worker, a job posted to that lane runs while the fetch waits for the
// greeting, and the fetch still ends on its cancellation or its deadline,
// with done called once.
TEST(JobFetchOnTheLoop, SilentPrinterHoldsNoWorker) {
  test::TempDir dir;
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  ScriptPeerOptions o;
  o.greet = false;  // accepts TCP and TLS, then says nothing
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    Runtime rt(1, 1);
    BambuTimings t;
    // Cancelled: a reply limit far beyond the test. Otherwise a short one:
    // the 3MF and the G-code connection each end on it.
    t.ftpsReply =
        cancel ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(1000);
    BambuContext ctx = bambuContext(defaultMonitorContext(rt, nullptr), t);
    auto strand = boost::asio::make_strand(ctx.io);
    FetchRequest r;
    r.ip = p.address();
    r.port = p.port();
    r.accessCode = "12345678";
    r.printerName = "Sessiz";
    r.subtaskName = "Cube";
    r.gcodeFile = "/sdcard/Cube.gcode";
    r.token = std::make_shared<FetchToken>();
    r.printerLane = FetchLimiter::create(1);
    r.doneOn = strand;
    auto token = r.token;
    std::atomic<int> calls{0};
    std::atomic<bool> gotTotals{false};
    const int before = p.connections();
    fetchSlice(ctx, std::move(r), [&](FetchResult res) {
      if (res.slice) gotTotals = true;
      ++calls;
    });
    ASSERT_TRUE(test::waitUntil([&] { return p.connections() > before; }));
    std::atomic<bool> ran{false};
    ctx.work([&ran] { ran = true; });
    ASSERT_TRUE(test::waitUntil([&] { return ran.load(); }));
    if (cancel) {
      EXPECT_EQ(calls.load(), 0);  // the fetch is still waiting
      token->cancel();
    }
    ASSERT_TRUE(test::waitUntil([&] { return calls.load() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(test::waitUntil([&] { return ctx.fetches->running() == 0; }));
    rt.stop();  // every handler that was to run has run
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(gotTotals.load());
    const std::string log = test::readFile(dir / "pelvu.log");
    EXPECT_EQ(log.find("zaman aşımı") != std::string::npos, !cancel) << log;
  }
  setLogToStderr(true);
}

TEST(JobFetchLog, TotalsLine) {
  test::TempDir dir;
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  SliceInfo info;
  info.totalGrams = 12.34;
  info.filaments = {{1, "PLA", "#FF0000", 10.04, 3}, {2, "PETG", "#00FF00", 2.3, 1}};
  logSlice("Atölye", "/data/Metadata/plate_1.gcode", info);
  setLogToStderr(true);
  EXPECT_NE(test::readFile(dir / "pelvu.log")
                .find("İş (Atölye, plate_1.gcode): 12.3 g — #FF0000 10.0 g, #00FF00 2.3 g"),
            std::string::npos);
}

}  // namespace
}  // namespace pelvu

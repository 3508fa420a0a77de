// The program watching a small simulated farm: Bambu Lab printers behind two
// broker processes and Creality printers, all running short jobs on a loop,
// with the account stand-in holding their printer documents. Every printer
// shows in the status, finished jobs reach the account as events, no job's
// finish is written twice, and a broker group dropping off and coming back
// does not change that.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <set>

#include "cloud/http_client.h"
#include "core/docvalue.h"
#include "integration/program_run.h"
#include "peers/account_peer.h"
#include "peers/farm.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;

using test::finishEvents;
using test::sameJob;

bool accepts(const std::string& addr, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(addr, ec), port}, ec);
  return !ec;
}

TEST(FarmIntegration, EveryPrinterShowsAndEachFinishedJobIsReportedOnce) {
  if (auto why = peers::Farm::unavailable(); !why.empty()) GTEST_SKIP() << why;
  peers::FarmOptions o;
  o.bambu = 3;
  o.creality = 2;
  o.bambuPerBroker = 2;
  o.subnet = 240;  // clear of the addresses other tests pick (127.0.40-239.x)
  o.reportMin = 200ms;
  o.reportMax = 500ms;
  o.jobMin = 8s;
  o.jobMax = 12s;
  o.idleMin = 1s;
  o.idleMax = 2s;
  o.pauseChance = 0.3;
  o.runoutChance = 0.2;
  o.hmsChance = 0.3;
  o.spoolChance = 0.3;
  o.failChance = 0.1;
  o.account = true;
  o.seed = 7;
  o.probes = 1;  // Farm-B001 prints one long job whose progress the test sets
  peers::Farm farm(o);
  auto started = farm.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  auto& account = *farm.account();

  test::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(farm.signIn(data).ok());
  const test::ProgramRun program = test::startProgram(data, account.hostPort());
  const int port = program.port;
  auto log = [&] { return readFile(data / "pelvu.log"); };

  // Every printer of the list shows, connected.
  std::set<std::string> names;
  for (const auto& p : farm.printers()) names.insert(p.name);
  json shown;
  ASSERT_TRUE(test::waitAllOnline(port, names, 20s, shown)) << shown.dump() << log();

  // The probe printer's progress as the status shows it.
  auto probeProgress = [&] {
    auto st = test::panelStatus(port);
    if (st) {
      for (const auto& p : (*st)["printers"]) {
        if (p.value("name", "") == "Farm-B001") return p.value("progress", -1.0);
      }
    }
    return -1.0;
  };
  farm.probe(0, 37);
  EXPECT_TRUE(test::waitUntil([&] { return probeProgress() == 37; }, 15s)) << log();

  // One broker group and one Creality printer drop off for a while and come back.
  const auto offline = farm.takeOffline(0.3);
  EXPECT_EQ(offline.size(), 3u);  // the group of two, one Creality printer
  std::this_thread::sleep_for(3s);
  auto online = farm.bringOnline();
  ASSERT_TRUE(online.ok()) << online.error().detail;
  const auto back = std::chrono::system_clock::now();
  // The probe printer is heard again once the program has reconnected.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        farm.probe(0, 38);
        return probeProgress() == 38;
      },
      20s))
      << log();

  // Jobs that start after that run and end under the program's eyes; wait
  // for a few of them to finish and for their events to arrive.
  auto watched = [&] {
    std::vector<peers::FarmJob> out;
    for (const auto& j : farm.jobs()) {
      if (j.started > back + 1s && j.ended && !j.failed) out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(test::waitUntil([&] { return watched().size() >= 3; }, 25s));
  const auto jobs = watched();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto events = finishEvents(account, farm.uid());
        for (const auto& j : jobs) {
          int n = 0;
          for (const auto& e : events) n += e.printerId == j.printerId && sameJob(e.job, j.name);
          if (n == 0) return false;
        }
        return true;
      },
      15s))
      <<
      [&] {
        std::string s;
        for (const auto& j : jobs) s += "job " + j.printerId + " " + j.name + "\n";
        for (const auto& e : finishEvents(account, farm.uid()))
          s += "event " + e.printerId + " " + e.job + "\n";
        return s;
      }()
      << log();

  const auto events = finishEvents(account, farm.uid());
  for (const auto& j : jobs) {
    int n = 0;
    for (const auto& e : events) {
      if (e.printerId != j.printerId || !sameJob(e.job, j.name)) continue;
      ++n;
      // The grams come from the job file on the printer's storage.
      if (farm.jobFilesServed() && j.printerId.rfind("farm-b", 0) == 0) {
        EXPECT_NEAR(e.totalGrams, j.grams, 0.05) << j.name << log();
      }
    }
    EXPECT_EQ(n, 1) << j.printerId << " " << j.name;
  }
  // No finish is written twice, whatever the job; each names a job of the farm.
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const auto& e : events) ++seen[{e.printerId, e.job}];
  for (const auto& [key, n] : seen) {
    EXPECT_EQ(n, 1) << key.first << " " << key.second;
    EXPECT_FALSE(key.second.empty()) << key.first;
  }
  std::set<std::string> finishedBy;
  for (const auto& e : events) finishedBy.insert(e.printerId);
  EXPECT_GE(finishedBy.size(), 2u);
  program.process->kill();
}

// A farm printer that cancels its multi-colour jobs at 60 % and one whose
// AMS feeds on from a backup spool halfway: the failure carries the grams
// used so far (some of each colour, less than the job's total), and the
// refilled job's first filament names both trays, their grams adding up.
TEST(FarmIntegration, AFailedMultiColourJobAndAnAutoRefill) {
  if (auto why = peers::Farm::unavailable(); !why.empty()) GTEST_SKIP() << why;
  peers::FarmOptions o;
  o.bambu = 2;
  o.creality = 0;
  o.failingPrinters = 1;  // Farm-B001
  o.refillPrinters = 1;   // Farm-B002
  o.subnet = 140;
  o.reportMin = 150ms;
  o.reportMax = 300ms;
  o.jobMin = 6s;
  o.jobMax = 8s;
  o.idleMin = 1s;
  o.idleMax = 1s;
  o.pauseChance = o.runoutChance = o.hmsChance = o.spoolChance = o.failChance = 0;
  o.startPrinting = false;
  o.account = true;
  o.seed = 28;
  peers::Farm farm(o);
  auto started = farm.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  if (!farm.jobFilesServed()) GTEST_SKIP() << farm.jobFilesProblem();
  auto& account = *farm.account();
  test::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(farm.signIn(data).ok());
  const test::ProgramRun program = test::startProgram(data, account.hostPort());
  auto log = [&] { return readFile(data / "pelvu.log"); };

  auto jobOf = [&](const char* type, const char* printer) -> std::optional<json> {
    for (const json& d : account.documents({"users", farm.uid(), "events"})) {
      const json& f = d["fields"];
      if (test::stringField(f, "type") == type && test::stringField(f, "printerId") == printer &&
          f.contains("job")) {
        return f["job"]["mapValue"]["fields"];
      }
    }
    return std::nullopt;
  };
  auto number = [](const json& v) { return num(decodeValue(v)).first; };
  auto filaments = [](const json& job) { return job["filaments"]["arrayValue"]["values"]; };

  std::optional<json> failed, refilled;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        failed = jobOf("print_error", "farm-b001");
        refilled = jobOf("print_finished", "farm-b002");
        return failed && refilled;
      },
      60s))
      << log();

  EXPECT_EQ(test::stringField(*failed, "status"), "failed") << failed->dump();
  const double used = number((*failed)["usedGrams"]), total = number((*failed)["totalGrams"]);
  EXPECT_GT(used, 0) << failed->dump();
  EXPECT_LT(used, total) << failed->dump();
  ASSERT_GE(filaments(*failed).size(), 2u) << failed->dump();
  for (const json& f : filaments(*failed)) {
    const json& ff = f["mapValue"]["fields"];
    EXPECT_GT(number(ff["usedGrams"]), 0) << failed->dump();
    EXPECT_LE(number(ff["usedGrams"]), number(ff["grams"])) << failed->dump();
  }

  const json first = filaments(*refilled)[0]["mapValue"]["fields"];
  EXPECT_EQ(test::stringField(first, "slot"), "0") << refilled->dump();
  const json slots = first["slots"]["arrayValue"]["values"];
  ASSERT_EQ(slots.size(), 2u) << refilled->dump() << log();
  EXPECT_EQ(test::stringField(slots[0]["mapValue"]["fields"], "slot"), "0");
  EXPECT_EQ(test::stringField(slots[1]["mapValue"]["fields"], "slot"), "3");
  const double a = number(slots[0]["mapValue"]["fields"]["grams"]);
  const double b = number(slots[1]["mapValue"]["fields"]["grams"]);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NEAR(a + b, number(first["usedGrams"]), 0.011) << refilled->dump();
  // The backup tray taking over is no spool change.
  for (const json& d : account.documents({"users", farm.uid(), "events"})) {
    const json& f = d["fields"];
    if (test::stringField(f, "type") == "spool_changed") {
      EXPECT_NE(test::stringField(f, "slot"), "3") << d.dump();
    }
  }
  program.process->kill();
}

TEST(FarmIntegration, FaultsTakePrintersOffTheNetworkAndSwapTheirDocuments) {
  if (auto why = peers::Farm::unavailable(); !why.empty()) GTEST_SKIP() << why;
  peers::FarmOptions o;
  o.bambu = 2;
  o.creality = 2;
  o.bambuSpares = 1;
  o.crealitySpares = 1;
  o.bambuPerBroker = 2;
  o.subnet = 248;
  o.account = true;
  peers::Farm farm(o);
  auto started = farm.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  const DocPath printers{"users", farm.uid(), "printers"};
  auto listedIds = [&] {
    std::set<std::string> ids;
    for (const auto& p : farm.printers()) {
      if (p.listed) ids.insert(p.id);
    }
    return ids;
  };
  auto documentIds = [&] {
    std::set<std::string> ids;
    for (const auto& d : farm.account()->documents(printers)) {
      const std::string name = d["name"];
      ids.insert(name.substr(name.rfind('/') + 1));
    }
    return ids;
  };
  EXPECT_EQ(documentIds(),
            (std::set<std::string>{"farm-b001", "farm-b002", "farm-c001", "farm-c002"}));

  // Every printer prints from the start, each job under a name of its own.
  std::set<std::string> jobNames;
  for (const auto& j : farm.jobs()) EXPECT_TRUE(jobNames.insert(j.name).second) << j.name;
  EXPECT_EQ(jobNames.size(), 6u);

  // Offline: the first broker group (both listed Bambu Lab printers) and one
  // Creality printer refuse connections; back online, they accept again.
  const auto off = farm.takeOffline(0.5);
  std::set<std::string> offIds(off.begin(), off.end());
  EXPECT_EQ(offIds, (std::set<std::string>{"farm-b001", "farm-b002", "farm-c001"}));
  for (const auto& p : farm.printers()) {
    const std::uint16_t port = p.kind == "bambu" ? 8883 : 9999;
    EXPECT_EQ(accepts(p.ip, port), offIds.count(p.id) == 0) << p.id;
  }
  auto back = farm.bringOnline();
  ASSERT_TRUE(back.ok()) << back.error().detail;
  for (const auto& p : farm.printers()) {
    EXPECT_TRUE(p.online) << p.id;
    EXPECT_TRUE(accepts(p.ip, p.kind == "bambu" ? 8883 : 9999)) << p.id;
  }

  // Replacing: one printer of each kind leaves the list, a spare joins.
  const auto removed = farm.replaceListed(0.5);
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"farm-b001", "farm-c001"}));
  const std::set<std::string> now{"farm-b002", "farm-b003", "farm-c002", "farm-c003"};
  EXPECT_EQ(listedIds(), now);
  EXPECT_EQ(documentIds(), now);
  farm.Stop();
  for (const auto& p : farm.printers()) {
    EXPECT_FALSE(accepts(p.ip, p.kind == "bambu" ? 8883 : 9999)) << p.id;
  }
}

}  // namespace
}  // namespace pelvu

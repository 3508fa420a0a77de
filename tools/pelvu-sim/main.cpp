// pelvu-sim: runs stand-ins for the program's peers in the foreground, for the
// demo and for trying the program without real printers or a real account.
//
//   pelvu-sim account --listen 127.0.0.1:9099 --users users.json [--seed seed.json]
//   pelvu-sim bambu [--address 127.0.0.5] [--serial S] [--access-code C] [--style p1|x1]
//                   [--job NAME] [--task-id ID] [--after SECONDS] [--gap-ms MS] [--end
//                   finish|failed]
//   pelvu-sim creality [--listen 127.0.0.9:9999] [--file PATH] [--steps N] [--step-ms MS]
//                      [--total-mm MM] [--job-seconds S] [--heartbeat-ms MS]
//   pelvu-sim farm --bambu N --creality M [--account] [--account-listen HOST:PORT]
//                  [--data-dir DIR] [--report-ms MIN[-MAX]] [--job-seconds MIN[-MAX]]
//                  [--seed N] [--subnet B]

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/descriptors.h"
#include "core/text.h"
#include "peers/account_peer.h"
#include "peers/bambu_player.h"
#include "peers/creality_sim.h"
#include "peers/farm.h"
#include "peers/mosquitto_peer.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage: pelvu-sim <command> [options]\n"
    "\n"
    "commands:\n"
    "  account --listen HOST:PORT --users users.json [--seed seed.json]\n"
    "      identity and document services in the local emulators' URL shapes;\n"
    "      point the program at it with FIREBASE_AUTH_EMULATOR_HOST and\n"
    "      FIRESTORE_EMULATOR_HOST set to HOST:PORT\n"
    "  farm --bambu N --creality M [--account] [--account-listen HOST:PORT]\n"
    "       [--data-dir DIR] [--report-ms MIN[-MAX]] [--job-seconds MIN[-MAX]]\n"
    "       [--seed N] [--subnet B] [--ams-ht K] [--hidden-job-files H] [--failing F]\n"
    "       [--refills R]\n"
    "      a print farm: N Bambu Lab printers (mosquitto, 25 per process, job\n"
    "      files on port 990 when it can be bound) on 127.0.B.10 and on, M Creality\n"
    "      printers on 127.0.(B+4).10 and on (B is 1 unless --subnet), printing\n"
    "      jobs on a loop with a report every MIN to MAX ms (default 1000-4000),\n"
    "      each job lasting MIN to MAX seconds (default 90-240); the first K Bambu\n"
    "      Lab printers carry two AMS HT units (128, 129) and print from the first,\n"
    "      the last H keep their job files where FTPS does not serve them; the F\n"
    "      after the AMS HT ones cancel every multi-colour job at 60 %, the R after\n"
    "      those run a tray empty halfway and feed on from a backup tray;\n"
    "      --account adds the account stand-in with their printer documents, and\n"
    "      --data-dir a signed-in session there for PELVU_DATA_DIR=DIR pelvu --no-tray\n";

// Returns 2 so that callers can write "return usage(...)" for a bad command line; failures at run
// time return 1. An empty problem prints the help text alone.
int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "pelvu-sim: %s\n\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// "--name value" options; every option takes a value.
bool parseOptions(const Args& args, std::map<std::string, std::string>& out,
                  const std::vector<std::string>& known, std::string& problem) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The known names are given without dashes, and the whole rest of the argument must match, so
    // "--seed=5" is refused as unknown.
    if (a.rfind("--", 0) != 0 ||
        std::find(known.begin(), known.end(), a.substr(2)) == known.end()) {
      problem = "unknown option " + a;
      return false;
    }
    if (i + 1 >= args.size()) {
      problem = "option " + a + " needs a value";
      return false;
    }
    // Takes the next argument as the value even if it starts with dashes, and steps over it. When
    // an option is repeated, the last value wins.
    out[a.substr(2)] = args[++i];
  }
  return true;
}

// "127.0.0.1:9099", "[::1]:9099" -> address and port.
bool splitHostPort(const std::string& s, std::string& host, std::uint16_t& port) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:9099"
  // splits into "[::1]" and "9099", and the brackets are dropped below.
  const auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string p = s.substr(colon + 1);
  // Digits only, so a sign or a space is refused. Five digits can still be too large, as in 70000,
  // hence the check against 65535 before the narrowing cast.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::optional<std::int64_t> n = pelvu::parseInteger(p);
  if (!n || *n > 65535) return false;
  port = static_cast<std::uint16_t>(*n);
  return true;
}

// Blocks until SIGINT or SIGTERM.
void waitForSignal() {
  // The pending wait is the only work of this io_context, so run() blocks until a signal arrives
  // and returns once the empty handler has run. Callers start their peers first: until the
  // signal_set exists, Ctrl-C has its previous effect, by default ending the process at once.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
}

int runAccount(const Args& args) {
  std::map<std::string, std::string> opt;
  std::string problem;
  if (!parseOptions(args, opt, {"listen", "users", "seed"}, problem)) return usage(problem);
  // Presence is tested with count before opt[...] is used, because operator[] on a map inserts an
  // empty value for a missing key.
  if (!opt.count("listen") || !opt.count("users"))
    return usage("account needs --listen and --users");

  pelvu::peers::AccountPeerOptions o;
  if (!splitHostPort(opt["listen"], o.address, o.port)) {
    return usage("--listen needs HOST:PORT, got " + opt["listen"]);
  }
  auto users = pelvu::peers::loadPeerUsers(opt["users"]);
  if (!users) {
    std::fprintf(stderr, "pelvu-sim: %s\n", users.error().detail.c_str());
    return 1;
  }
  o.users = users.value();
  pelvu::peers::AccountPeer peer(o);
  // Seeding comes before Start, so the documents are in place when the first client connects.
  if (opt.count("seed")) {
    if (auto st = peer.seedFile(opt["seed"]); !st) {
      std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
      return 1;
    }
  }
  if (auto st = peer.Start(); !st) {
    std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
    return 1;
  }
  std::printf("account stand-in listening on %s (project %s)\n", peer.hostPort().c_str(),
              peer.projectID().c_str());
  // Output to a pipe or file is buffered in blocks. Without the flush, a script waiting for this
  // line would not see it while the process sits in waitForSignal.
  std::fflush(stdout);
  waitForSignal();
  peer.Stop();
  return 0;
}

// At most eight digits, so the largest value is 99999999. That fits even a 32-bit long, and the
// std::stol and std::stoul calls on checked text cannot throw.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() < 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// Starts a broker, connects a player to it and lets a second thread send the job's messages, while
// this thread waits for the signal that ends it all.
int runBambu(const Args& args) {
  std::map<std::string, std::string> opt;
  std::string problem;
  if (!parseOptions(
          args, opt,
          {"address", "serial", "access-code", "style", "job", "task-id", "after", "gap-ms", "end"},
          problem)) {
    return usage(problem);
  }
  pelvu::peers::MosquittoOptions mo;
  mo.address = opt.count("address") ? opt["address"] : "127.0.0.5";
  // Options left out keep the defaults of MosquittoOptions. The values in use are read back from
  // the broker for the player and for the printed line.
  if (opt.count("serial")) mo.serial = opt["serial"];
  if (opt.count("access-code")) mo.accessCode = opt["access-code"];
  const std::string style = opt.count("style") ? opt["style"] : "p1";
  if (style != "p1" && style != "x1") return usage("--style is p1 or x1");
  const std::string after = opt.count("after") ? opt["after"] : "10";
  const std::string gap = opt.count("gap-ms") ? opt["gap-ms"] : "2000";
  if (!allDigits(after) || !allDigits(gap)) return usage("--after and --gap-ms take a number");
  // An empty string means the broker can run here; otherwise it holds the reason to print.
  if (auto why = pelvu::peers::MosquittoPeer::unavailable(); !why.empty()) {
    std::fprintf(stderr, "pelvu-sim: %s\n", why.c_str());
    return 1;
  }

  pelvu::peers::MosquittoPeer broker(mo);
  if (auto st = broker.Start(); !st) {
    std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
    return 1;
  }
  // The broker must be running first, because the player is given its address and credentials.
  pelvu::peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  if (auto st = player.Start(); !st) {
    std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
    return 1;
  }
  std::printf("Bambu Lab printer on %s:%u, serial %s, access code %s\n", broker.address().c_str(),
              broker.port(), broker.serial().c_str(), broker.accessCode().c_str());
  std::fflush(stdout);

  pelvu::peers::JobScript job;
  if (opt.count("job")) job.name = opt["job"];
  if (opt.count("task-id")) job.taskId = opt["task-id"];
  if (opt.count("end") && opt["end"] != "finish" && opt["end"] != "failed") {
    return usage("--end is finish or failed");
  }
  job.fails = opt.count("end") && opt["end"] == "failed";
  const auto timeline = pelvu::peers::jobTimeline(
      style == "x1" ? pelvu::peers::PrinterStyle::X1 : pelvu::peers::PrinterStyle::P1, job);
  // Set by this thread and polled by the playing thread, hence atomic. The lambda captures it and
  // the other locals by reference, so the thread must be joined before this function returns.
  std::atomic<bool> done{false};
  std::thread playing([&] {
    const auto start = std::chrono::steady_clock::now();
    const auto wait = std::chrono::seconds(std::stoul(after));
    // Sleeps in short slices instead of the whole delay, so that a signal during a long --after
    // ends the program within about 100 ms.
    while (!done && std::chrono::steady_clock::now() - start < wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::size_t i = 0; i < timeline.size() && !done; ++i) {
      player.send(timeline[i]);
      const auto step = std::chrono::steady_clock::now();
      // The gap is counted from the end of each send and also follows the last message: three
      // messages with a gap of 2000 ms take about six seconds. A gap of 0 sends them back to back.
      while (!done &&
             std::chrono::steady_clock::now() - step < std::chrono::milliseconds(std::stoul(gap))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Reaching the end of the job ends only this thread. The broker and the player stay up until a
    // signal arrives.
    if (!done) std::printf("job \"%s\" played to its end\n", job.name.c_str());
    std::fflush(stdout);
  });
  waitForSignal();
  done = true;
  // The thread still uses the player, so it is joined before the player stops; the broker, which
  // the player is connected to, goes last.
  playing.join();
  player.Stop();
  broker.Stop();
  return 0;
}

// A whole number option within [lo, hi].
bool numberOption(const std::map<std::string, std::string>& opt, const std::string& name, long lo,
                  long hi, long& out, std::string& problem) {
  auto it = opt.find(name);
  // A missing option is no error: out is left alone, so the caller's initial value serves as the
  // default.
  if (it == opt.end()) return true;
  const std::string& v = it->second;
  // The order of the tests matters: std::stol runs only on one to nine digits, at most 999999999,
  // which fits a 32-bit long, so it cannot throw. Negative numbers fail the digit test.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(v) < lo || std::stol(v) > hi) {
    problem = "--" + name + " needs a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi);
    return false;
  }
  out = std::stol(v);
  return true;
}

int runCreality(const Args& args) {
  std::map<std::string, std::string> opt;
  std::string problem;
  if (!parseOptions(
          args, opt,
          {"listen", "file", "steps", "step-ms", "total-mm", "job-seconds", "heartbeat-ms"},
          problem)) {
    return usage(problem);
  }
  pelvu::peers::CrealitySimOptions o;
  // splitHostPort runs only when the option is given; otherwise the address and port stay at the
  // defaults of CrealitySimOptions.
  if (opt.count("listen") && !splitHostPort(opt["listen"], o.address, o.port)) {
    return usage("--listen needs HOST:PORT, got " + opt["listen"]);
  }
  // These are the defaults, which numberOption overwrites only for options that are present.
  long steps = 20, stepMs = 2000, totalMM = 4200, jobSeconds = 1800, heartbeatMs = 10000;
  if (!numberOption(opt, "steps", 1, 10000, steps, problem) ||
      !numberOption(opt, "step-ms", 1, 3600000, stepMs, problem) ||
      !numberOption(opt, "total-mm", 0, 100000000, totalMM, problem) ||
      !numberOption(opt, "job-seconds", 0, 100000000, jobSeconds, problem) ||
      !numberOption(opt, "heartbeat-ms", 0, 3600000, heartbeatMs, problem)) {
    return usage(problem);
  }
  const std::string file =
      opt.count("file") ? opt["file"] : "/usr/data/printer_data/gcodes/benchy.gcode";
  // Keeps what follows the last slash: "/usr/data/printer_data/gcodes/benchy.gcode" gives
  // "benchy.gcode", and a name without a slash is used whole. The history entry carries the full
  // path, the file list just this name.
  const auto slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  o.fields = {
      {"state", 0},         {"deviceState", 0},    {"hostname", "K1-Sim"},   {"printFileName", ""},
      {"printProgress", 0}, {"materialStatus", 0}, {"err", {{"errcode", 0}}}};
  o.history = {{{"filename", file}, {"usagematerial", std::to_string(totalMM)}}};
  o.files = {{{"name", name}, {"filamentWeight", "12.40, 0.35"}}};
  o.heartbeatEvery = std::chrono::milliseconds(heartbeatMs);
  pelvu::peers::CrealitySim sim(o);
  if (auto st = sim.Start(); !st) {
    std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
    return 1;
  }
  // The two times are separate: --job-seconds goes into the contents of the timeline, while
  // --step-ms sets the pace at which it is played.
  sim.play(pelvu::peers::crealityJobTimeline(file, static_cast<double>(totalMM),
                                             static_cast<int>(steps), static_cast<int>(jobSeconds)),
           std::chrono::milliseconds(stepMs));
  std::printf("creality stand-in listening on %s:%u, playing %s in %ld steps\n",
              sim.address().c_str(), static_cast<unsigned>(o.port), file.c_str(), steps);
  std::fflush(stdout);
  waitForSignal();
  sim.Stop();
  return 0;
}

int runFarm(const Args& raw) {
  // --account is a flag; every other option takes a value.
  Args args;
  // parseOptions expects a value after each option, so the flag is taken out first. Left in, it
  // would swallow the argument that follows it.
  bool withAccount = false;
  for (const auto& a : raw) {
    if (a == "--account") {
      withAccount = true;
    } else {
      args.push_back(a);
    }
  }
  std::map<std::string, std::string> opt;
  std::string problem;
  if (!parseOptions(args, opt,
                    {"bambu", "creality", "account-listen", "data-dir", "report-ms", "job-seconds",
                     "seed", "subnet", "ams-ht", "hidden-job-files", "failing", "refills"},
                    problem)) {
    return usage(problem);
  }
  long bambu = 0, creality = 0, seed = 1, subnet = 1, amsHt = 0, hidden = 0, failing = 0,
       refills = 0;
  // The bounds keep the casts to int and unsigned below in range. The subnet stops at 240 because
  // the second printer group sits at B+4, and 244 is still a valid address byte.
  if (!numberOption(opt, "bambu", 0, 1000, bambu, problem) ||
      !numberOption(opt, "failing", 0, 1000, failing, problem) ||
      !numberOption(opt, "refills", 0, 1000, refills, problem) ||
      !numberOption(opt, "ams-ht", 0, 1000, amsHt, problem) ||
      !numberOption(opt, "hidden-job-files", 0, 1000, hidden, problem) ||
      !numberOption(opt, "subnet", 1, 240, subnet, problem) ||
      !numberOption(opt, "creality", 0, 1000, creality, problem) ||
      !numberOption(opt, "seed", 0, 100000000, seed, problem)) {
    return usage(problem);
  }
  if (bambu + creality == 0) return usage("farm needs --bambu N or --creality M");
  pelvu::peers::FarmOptions fo;
  fo.bambu = static_cast<int>(bambu);
  fo.creality = static_cast<int>(creality);
  fo.seed = static_cast<unsigned>(seed);
  fo.subnet = static_cast<int>(subnet);
  fo.htPrinters = static_cast<int>(amsHt);
  fo.hiddenJobFiles = static_cast<int>(hidden);
  fo.failingPrinters = static_cast<int>(failing);
  fo.refillPrinters = static_cast<int>(refills);
  // --account-listen and --data-dir make no sense without the account, so either one turns it on
  // even when --account is absent.
  fo.account = withAccount || opt.count("account-listen") || opt.count("data-dir");
  if (opt.count("account-listen") &&
      !splitHostPort(opt["account-listen"], fo.accountAddress, fo.accountPort)) {
    return usage("--account-listen needs HOST:PORT, got " + opt["account-listen"]);
  }
  // "MIN" or "MIN-MAX", each at least least.
  auto range = [&](const char* name, long least, long& lo, long& hi) {
    if (!opt.count(name)) return true;
    const std::string r = opt[name];
    const auto dash = r.find('-');
    const std::string a = r.substr(0, dash);
    const std::string b = dash == std::string::npos ? a : r.substr(dash + 1);
    if (!allDigits(a) || !allDigits(b) || std::stol(a) < least || std::stol(b) < std::stol(a)) {
      return false;
    }
    lo = std::stol(a);
    hi = std::stol(b);
    return true;
  };
  // Starts from the values in FarmOptions, so writing them back below changes nothing when the
  // option is missing.
  long reportLo = fo.reportMin.count(), reportHi = fo.reportMax.count();
  if (!range("report-ms", 10, reportLo, reportHi)) {
    return usage("--report-ms needs MIN or MIN-MAX milliseconds (at least 10)");
  }
  fo.reportMin = std::chrono::milliseconds(reportLo);
  fo.reportMax = std::chrono::milliseconds(reportHi);
  long jobLo = fo.jobMin.count(), jobHi = fo.jobMax.count();
  if (!range("job-seconds", 5, jobLo, jobHi)) {
    return usage("--job-seconds needs MIN or MIN-MAX seconds (at least 5)");
  }
  fo.jobMin = std::chrono::seconds(jobLo);
  fo.jobMax = std::chrono::seconds(jobHi);
  // The reason matters only when --bambu asks for printers; a farm with only --creality starts
  // without this requirement.
  if (auto why = pelvu::peers::Farm::unavailable(); !why.empty() && bambu > 0) {
    std::fprintf(stderr, "pelvu-sim: %s\n", why.c_str());
    return 1;
  }

  // Signals are caught from here on, so that a stop during start-up still
  // takes the brokers down with the farm.
  boost::asio::io_context sigIo;
  boost::asio::signal_set signals(sigIo, SIGINT, SIGTERM);
  // Registers the wait, but the handler runs only inside sigIo.run(). A signal during start-up is
  // therefore kept until then, and run() returns at once. Without this pending wait, run() would
  // have no work and the farm would stop right away.
  signals.async_wait([](const boost::system::error_code&, int) {});
  const auto t0 = std::chrono::steady_clock::now();
  pelvu::peers::Farm farm(fo);
  if (auto st = farm.Start(); !st) {
    std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
    // Start may fail halfway, so whatever is already running is taken down before leaving.
    farm.Stop();
    return 1;
  }
  const double startup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& p : farm.printers()) {
    if (p.kind == "bambu") {
      // After the access code come five notes, each an empty string when its condition is not met.
      // Another note needs one more %s in the format.
      std::printf("bambu     %s  %s:8883  serial %s  access code %s%s%s%s%s%s\n", p.name.c_str(),
                  p.ip.c_str(), p.serial.c_str(), p.accessCode.c_str(),
                  p.amsHt ? "  (AMS HT 128, 129)" : "",
                  p.failsMultiColour ? "  (cancels multi-colour jobs at 60 %)" : "",
                  p.refills ? "  (AMS auto-refill from a backup tray)" : "",
                  p.jobFilesHidden ? "  (job files not served)" : "", p.listed ? "" : "  (spare)");
    } else {
      std::printf("creality  %s  %s:9999%s\n", p.name.c_str(), p.ip.c_str(),
                  p.listed ? "" : "  (spare)");
    }
  }
  // This is a notice, not a failure: the farm goes on without the job files.
  if (!farm.jobFilesServed()) {
    std::printf("note: no job files on the printers' storage (port 990 not served here: %s)\n",
                farm.jobFilesProblem().c_str());
  }
  // Null when the farm runs without an account. --data-dir turns the account on above, so its
  // sign-in can sit inside this block.
  if (auto* account = farm.account()) {
    std::printf("account stand-in on %s (project %s), user %s / %s (uid %s)\n",
                account->hostPort().c_str(), account->projectID().c_str(), farm.email().c_str(),
                farm.password().c_str(), farm.uid().c_str());
    std::printf("  FIREBASE_AUTH_EMULATOR_HOST=%s FIRESTORE_EMULATOR_HOST=%s\n",
                account->hostPort().c_str(), account->hostPort().c_str());
    if (opt.count("data-dir")) {
      // Comes after Start, when the account is up. A failure here ends the whole farm, because the
      // session that was asked for would be missing.
      if (auto st = farm.signIn(opt["data-dir"]); !st) {
        std::fprintf(stderr, "pelvu-sim: %s\n", st.error().detail.c_str());
        farm.Stop();
        return 1;
      }
      std::printf(
          "  signed in: PELVU_DATA_DIR=%s FIREBASE_AUTH_EMULATOR_HOST=%s "
          "FIRESTORE_EMULATOR_HOST=%s pelvu --no-tray\n",
          opt["data-dir"].c_str(), account->hostPort().c_str(), account->hostPort().c_str());
    }
  }
  // Printed after the printer list and any sign-in, and flushed at once, so a script can take this
  // line as the sign that the farm is ready.
  std::printf("farm of %ld Bambu Lab and %ld Creality printers started in %.1f s\n", bambu,
              creality, startup);
  std::fflush(stdout);
  // Blocks here for the life of the farm, until SIGINT or SIGTERM.
  sigIo.run();
  farm.Stop();
  // The totals are read after Stop, so they cover the whole run.
  std::printf("farm stopped after %llu reports and %zu jobs\n",
              static_cast<unsigned long long>(farm.reportsSent()), farm.jobs().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Maps the command word to its function. Each one gets the arguments after that word and returns
  // the exit code of the process.
  const std::map<std::string_view, std::function<int(const Args&)>> commands = {
      {"account", runAccount},
      {"bambu", runBambu},
      {"creality", runCreality},
      {"farm", runFarm},
  };
  if (argc < 2) return usage("");
  const std::string_view cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    // Help that was asked for goes to stdout with exit code 0, whereas usage() writes to stderr
    // and returns 2.
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto it = commands.find(cmd);
  if (it == commands.end()) return usage("unknown command " + std::string(cmd));
  // A farm holds three or four descriptors per printer (its broker
  // connection on both ends, its job-file and Creality listeners): a
  // thousand printers need more than the usual soft limit of 1024.
  pelvu::raiseDescriptorLimit();
  // argc is at least 2 here, so argv + 2 is at most the end of the range, and a bare command gets
  // an empty list.
  return it->second(Args(argv + 2, argv + argc));
}

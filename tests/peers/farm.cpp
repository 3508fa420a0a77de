/*
 * Simulates a farm of Bambu and Creality printers on loopback addresses, each running random jobs
 * on its own timer. A timer step asks a small state machine for the next report under the mutex
 * and then passes it to the printer's player or simulator. Bambu printers share mosquitto
 * processes in groups, and optional peers serve job files and an account with the printer list.
 * Start brings these up in order: plans, file storage, brokers, players, Creality simulators,
 * account, scheduler. Stop ends the scheduler first, so that no step runs while the rest is taken
 * down.
 */
#include "peers/farm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bambu/report.h"
#include "core/secrets.h"
#include "jobfile/zip_builder.h"
#include "peers/account_peer.h"
#include "peers/bambu_player.h"
#include "peers/creality_sim.h"
#include "peers/farm_ftps.h"
#include "peers/mosquitto_peer.h"
#include "peers/test_cert.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu::peers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr std::uint16_t kMqttPort = 8883;
constexpr std::uint16_t kCrealityPort = 9999;
// The network names are written into the account's printer documents by printerDoc.
constexpr const char* kBambuNetwork = "Bambu Lab (MQTT)";
constexpr const char* kCrealityNetwork = "Creality (K1, K1 Max, Ender-3 V3)";
constexpr const char* kCrealityDir = "/usr/data/printer_data/gcodes/";

// Returns the first candidate this process may execute, or null if there is none.
const char* findProgram(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return nullptr;
}

const char* mosquittoBin() {
  return findProgram({"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"});
}

// Tries a blocking TCP connect. The socket closes on return, so the listener sees a connection
// that ends without any data.
bool accepts(const std::string& addr, std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(addr, ec), port), ec);
  return !ec;
}

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating zero, hence
// the extra byte, which the resize cuts off. The 12-byte salt gives 16 characters, the 64-byte
// hash 88.
std::string base64(const unsigned char* data, int n) {
  std::string out(static_cast<std::size_t>(4 * ((n + 2) / 3) + 1), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

// One line of a mosquitto 2.0 password file (PBKDF2-SHA512, 101 rounds), the
// form mosquitto_passwd writes, made here to spare a process per printer.
std::string passwordLine(const std::string& user, const std::string& password) {
  unsigned char salt[12];
  unsigned char hash[64];
  RAND_bytes(salt, sizeof salt);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 101,
                    EVP_sha512(), sizeof hash, hash);
  return user + ":$7$101$" + base64(salt, sizeof salt) + "$" + base64(hash, sizeof hash) + "\n";
}

// Fills with zeros on the left: pad(7, 3) is "007". A number wider than the width is kept whole,
// so pad(1234, 3) is "1234".
std::string pad(int n, int width) {
  std::string s = std::to_string(n);
  return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(s.size()))),
                     '0') +
         s;
}

std::string loopback(int subnet, int i) {
  return "127.0." + std::to_string(subnet + i / 200) + "." + std::to_string(10 + i % 200);
}

std::string fmt1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The colours the simulated spools come in.
const char* const kColours[] = {"FF0000FF", "00AE42FF", "0A2989FF", "F4EE2AFF",
                                "FFFFFFFF", "000000FF", "F500C7FF", "8E9089FF"};
// Runs parallel to kColours: one index picks both the type and the colour of a spool, so the two
// tables must keep the same length.
const char* const kTypes[] = {"PLA", "PETG", "PLA", "ABS", "PLA", "TPU", "PLA", "ASA"};

// One mosquitto process for a group of printers: a TLS listener per printer
// address, each with its own certificate and password file.
class BrokerGroup {
 public:
  struct Member {
    std::string address, serial, accessCode;
  };

  explicit BrokerGroup(std::vector<Member> members) : members_(std::move(members)) {}
  ~BrokerGroup() { Stop(); }

  // Writes the files on the first call only. A restart after an outage reuses them, so the
  // printers come back with the same certificates and access codes.
  Result<void> Start() {
    if (!prepared_) {
      if (auto st = prepare(); !st) return st;
    }
    return launch();
  }

  // Kills the broker and waits up to 5 seconds for it to end. Clearing proc_ is what makes
  // running() false, and a call without a process does nothing.
  void Stop() {
    if (proc_) {
      proc_->kill();
      (void)proc_->wait(std::chrono::seconds(5));
      proc_.reset();
    }
  }
  // Tells whether the group was started and not stopped since; it does not look at the process
  // itself.
  bool running() const { return proc_ != nullptr; }
  const std::vector<Member>& members() const { return members_; }

 private:
  Result<void> prepare() {
    dir_ = std::make_unique<test::TempDir>();
    const fs::path d = dir_->path();
    test::writeFile(d / "openssl.cnf", tls12OpensslConf());
    std::string conf;
    if (::geteuid() == 0) conf += "user root\n";  // keep access to the private folder
    // With per-listener settings, the password file and the ban on anonymous clients belong to the
    // listener they follow, so a printer's address accepts that printer's access code.
    conf +=
        "per_listener_settings true\n"
        "persistence false\n"
        "log_dest file " +
        (d / "mosquitto.log").string() + "\n" + "log_type error\nlog_type warning\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const Member& m = members_[i];
      const std::string n = std::to_string(i);
      const TestCert cert = printerCert(m.serial);
      // An empty certificate signals that making it failed.
      if (cert.certPem.empty()) return Error{ErrorCode::Failed, "no certificate for " + m.serial};
      test::writeFile(d / ("cert" + n + ".pem"), cert.certPem);
      test::writeFile(d / ("key" + n + ".pem"), cert.keyPem);
      test::writeFile(d / ("passwd" + n), passwordLine("bblp", m.accessCode));
      conf += "\nlistener " + std::to_string(kMqttPort) + " " + m.address +
              "\nallow_anonymous false\npassword_file " + (d / ("passwd" + n)).string() +
              "\ncertfile " + (d / ("cert" + n + ".pem")).string() + "\nkeyfile " +
              (d / ("key" + n + ".pem")).string() + "\nmax_connections -1\n";
    }
    test::writeFile(d / "mosquitto.conf", conf);
    // Set last, so a preparation that failed halfway is done again by the next Start.
    prepared_ = true;
    return {};
  }

  Result<void> launch() {
    const fs::path d = dir_->path();
    // The addresses are free again once an earlier broker's listeners are gone.
    const bool free = test::waitUntil(
        [&] {
          for (const Member& m : members_) {
            asio::io_context io;
            tcp::acceptor a(io);
            boost::system::error_code ec;
            a.open(tcp::v4(), ec);
            a.set_option(tcp::acceptor::reuse_address(true), ec);
            a.bind(tcp::endpoint(asio::ip::make_address(m.address, ec), kMqttPort), ec);
            if (ec) return false;
          }
          return true;
        },
        std::chrono::seconds(10));
    if (!free) {
      return Error{ErrorCode::Failed, "port " + std::to_string(kMqttPort) + " of " +
                                          members_.front().address +
                                          "… is taken (another farm on the same addresses?)"};
    }
    // The OpenSSL configuration goes in through the child's environment, so it applies to the
    // broker and not to this process.
    proc_ = std::make_unique<test::Process>(
        std::vector<std::string>{mosquittoBin(), "-c", (d / "mosquitto.conf").string()},
        std::map<std::string, std::optional<std::string>>{
            {"OPENSSL_CONF", (d / "openssl.cnf").string()}});
    if (!proc_->started()) return Error{ErrorCode::Failed, "mosquitto did not start"};
    // A started process is not yet a listening one, so each address is tried for up to 10 seconds.
    // On failure the broker is stopped and its log goes into the error.
    for (const Member& m : members_) {
      if (!test::waitUntil([&] { return accepts(m.address, kMqttPort); },
                           std::chrono::seconds(10))) {
        Stop();
        return Error{ErrorCode::Failed, "mosquitto does not listen on " + m.address + ": " +
                                            test::readFile(d / "mosquitto.log")};
      }
    }
    return {};
  }

  std::vector<Member> members_;
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::Process> proc_;
  bool prepared_ = false;
};

}  // namespace

// All printers, brokers and peers of the farm with the job logic. Printers are held by unique_ptr,
// so the references that timer handlers capture stay valid when the vectors grow.
struct Farm::Impl {
  // A job's plan, drawn at its start.
  struct Plan {
    // An index rather than a pointer, because jobs grows and may move its elements.
    std::size_t job = 0;  // index into jobs
    std::string name, file;
    double seconds = 60;  // printing time
    double done = 0;      // printing seconds so far
    int layers = 100;
    double grams = 10;
    double mm = 3000;
    // Fractions of the job at which things happen (negative: never).
    double pauseAt = -1, runoutAt = -1, hmsAt = -1, spoolAt = -1, failAt = -1;
    double refillAt = -1;  // the first tray runs empty, the backup takes over
  };
  // Bambu printers go Idle, Prepare, Running and back to Idle, with Paused as a detour from
  // Running. Creality printers use Idle and Running only.
  enum class Phase { Idle, Prepare, Running, Paused };

  struct Bambu {
    explicit Bambu(asio::io_context& io) : timer(io) {}
    FarmPrinter info;
    bool x1 = false;
    // A probe gets no timer. It reports when Farm::probe or Farm::sendBambu is called.
    bool probe = false;
    int group = 0;
    std::unique_ptr<BambuPlayer> player;
    asio::steady_timer timer;
    Phase phase = Phase::Idle;
    // lastTick is when the job last advanced; the next step adds the real time since then to
    // plan.done.
    Clock::time_point idleUntil{}, lastTick{};
    Plan plan;
    int jobCount = 0;
    int pausedReports = 0;  // reports left before a pause ends
    int hmsReports = 0;     // reports left before a warning clears
    bool runout = false;
    int tray = 0;
    bool ht2Filled = false;  // the second AMS HT unit holds a spool
    bool refilled = false;   // the backup tray feeds the job's first filament
  };

  struct Creality {
    explicit Creality(asio::io_context& io) : timer(io) {}
    FarmPrinter info;
    // The fields, history and files below live outside the simulator, so a new one can continue
    // with them after an outage.
    std::unique_ptr<CrealitySim> sim;  // null while offline
    asio::steady_timer timer;
    json fields = json::object();
    json history = json::array();
    json files = json::array();
    Phase phase = Phase::Idle;
    Clock::time_point idleUntil{}, lastTick{};
    Plan plan;
    int jobCount = 0;
    int runoutReports = 0;
    int errReports = 0;
  };

  // The generator is seeded from the options; its draws happen under mu, as the engine is not made
  // for concurrent use.
  explicit Impl(FarmOptions o) : opts(std::move(o)), rng(opts.seed) {}

  FarmOptions opts;
  asio::io_context io;
  std::thread thread;
  bool started = false, stopped = false;

  mutable std::mutex mu;  // everything below; the scheduler takes it per step
  std::mt19937 rng;
  std::vector<std::unique_ptr<Bambu>> bambu;
  std::vector<std::unique_ptr<Creality>> creality;
  std::vector<std::unique_ptr<BrokerGroup>> groups;
  std::vector<FarmJob> jobs;
  std::unique_ptr<FarmFtps> ftps;
  std::string jobFilesProblem;
  std::unique_ptr<AccountPeer> account;
  // Atomic because Bambu reports are counted after mu has been released.
  std::atomic<std::uint64_t> reports{0};
  std::uint64_t taskIds = 0;

  std::string uid = "farmUser00000000000000000001";
  std::string email = "farm@example.com";
  std::string password = "ciftlik-parola-1";

  // ---- random draws (under mu)
  double uniform(double lo, double hi) {
    // Equal or reversed bounds give lo without a draw, so a fixed duration can be set by making
    // both bounds equal.
    if (hi <= lo) return lo;
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  // A chance of 0 is never met and takes no number from the generator.
  bool chance(double p) { return p > 0 && uniform(0, 1) < p; }
  std::chrono::milliseconds reportGap() {
    return std::chrono::milliseconds(static_cast<long>(uniform(
        static_cast<double>(opts.reportMin.count()), static_cast<double>(opts.reportMax.count()))));
  }
  // The bounds are counted in seconds and drawn in milliseconds, so pauses between jobs do not
  // fall on whole seconds.
  Clock::duration idleGap() {
    return std::chrono::milliseconds(
        static_cast<long>(1000 * uniform(static_cast<double>(opts.idleMin.count()),
                                         static_cast<double>(opts.idleMax.count()))));
  }
  // Returns the job fraction at which an event happens, away from the start and the end, or -1 for
  // never.
  double eventAt(double p) { return chance(p) ? uniform(0.15, 0.85) : -1; }

  // Draws a job and also appends it to jobs. A startFraction above 0 makes a job that is already
  // under way: with 600 seconds and 0.25, done is 150 and the start lies 150 seconds back.
  Plan newPlan(const FarmPrinter& p, int jobNo, double startFraction) {
    Plan pl;
    pl.name = p.name + " iş " + std::to_string(jobNo);
    pl.seconds =
        uniform(static_cast<double>(opts.jobMin.count()), static_cast<double>(opts.jobMax.count()));
    pl.done = pl.seconds * startFraction;
    pl.layers = static_cast<int>(uniform(40, 400));
    pl.grams = std::round(uniform(4, 90) * 100) / 100;
    // Length from weight: grams / 1.24 is the volume in cm³, and a strand of 0.875 mm radius holds
    // about 0.002405 cm³ per mm. 10 g give about 3352.8 mm, rounded to one decimal.
    pl.mm = std::round(pl.grams / 1.24 / (3.14159265 * 0.875 * 0.875 / 1000) * 10) / 10;
    pl.pauseAt = eventAt(opts.pauseChance);
    pl.runoutAt = eventAt(opts.runoutChance);
    pl.hmsAt = eventAt(opts.hmsChance);
    pl.spoolAt = eventAt(opts.spoolChance);
    pl.failAt = eventAt(opts.failChance);
    FarmJob j;
    j.printerId = p.id;
    j.name = pl.name;
    j.started = std::chrono::system_clock::now() -
                std::chrono::milliseconds(static_cast<long>(pl.done * 1000));
    j.grams = pl.grams;
    // The index is taken before the push, when the size is still the new entry's position.
    pl.job = jobs.size();
    jobs.push_back(std::move(j));
    return pl;
  }

  void endJob(const Plan& pl, bool failed) {
    jobs[pl.job].ended = std::chrono::system_clock::now();
    jobs[pl.job].failed = failed;
  }

  // ---- Bambu printers

  // An AMS HT printer's units: its AMS as usual, then HT 128 with a tagless
  // spool that feeds the jobs (tray_now 128) and HT 129, filled or empty.
  static Value htTrays(int colour, bool ht2Filled) {
    // With tray 0 feeding, trays fills that tray alone, which matches bit 0 in the masks set
    // further down.
    Value ams = trays(0, colour);
    const Value spool{{"id", "0"},
                      {"tray_uuid", "00000000000000000000000000000000"},
                      {"tray_type", "PETG-CF"},
                      {"tray_color", "2B2B2BFF"},
                      {"remain", -1}};
    ams["ams"].push_back({{"id", "128"}, {"tray", Value::array({spool})}});
    ams["ams"].push_back(
        {{"id", "129"}, {"tray", Value::array({ht2Filled ? spool : Value{{"id", "0"}}})}});
    // Bit 16 + (unit - 128) for each HT unit's tray, beside the AMS's bits.
    ams["tray_exist_bits"] = ht2Filled ? "30001" : "10001";
    ams["tray_now"] = "128";
    ams["tray_tar"] = "128";
    return ams;
  }

  // A refill printer's AMS: trays 1 to 3 hold colours 0 to 2 (the job's
  // filaments, mapped 0, 1, 2), tray 4 a backup spool of colour 0. Once the
  // first tray has run empty, the backup feeds.
  static Value refillTrays(bool switched) {
    Value list = Value::array();
    for (int t = 0; t < 4; ++t) {
      // An empty tray keeps its place in the list with its id alone.
      if (t == 0 && switched) {
        list.push_back({{"id", "0"}});
        continue;
      }
      // Tray index 3 repeats colour 0, which makes it the backup for the first tray.
      const int c = t == 3 ? 0 : t;
      list.push_back({{"id", std::to_string(t)},
                      {"tray_uuid", "00000000000000000000000000000000"},
                      {"tray_type", kTypes[c]},
                      {"tray_color", kColours[c]},
                      {"remain", -1}});
    }
    // The mask has one bit per tray: "f" is all four, "e" (binary 1110) all but the first.
    return Value{{"tray_now", switched ? "3" : "0"},
                 {"tray_exist_bits", switched ? "e" : "f"},
                 {"ams", Value::array({{{"id", "0"}, {"tray", list}}})}};
  }

  // The refill check comes first. Refill printers ignore both arguments, since their trays depend
  // on b.refilled alone, and AMS HT printers ignore the feeding tray.
  Value traysOf(const Bambu& b, int now, int colour) const {
    if (b.info.refills) return refillTrays(b.refilled);
    return b.info.amsHt ? htTrays(colour, b.ht2Filled) : trays(now, colour);
  }

  // The plate's G-code: colour 0 in every layer, colour 1 in the lower
  // half only, colour 2 in the upper third only (so the grams by layer
  // differ from the progress share), with Bambu Studio's layer marks.
  static std::string plateGcode(int layers, int colours) {
    // M83 makes extrusion relative, so each E value is the length of that one move. With 100
    // layers, T1 prints in layers 1 to 50 and T2 in layers 67 to 100.
    std::string g =
        "; total layer number: " + std::to_string(layers) + "\nM83\nT0\nG1 X5 E30 ; purge line\n";
    for (int l = 1; l <= layers; ++l) {
      // Each layer selects T0 again, because the layer before may have ended on T1 or T2.
      g += "; CHANGE_LAYER\n; layer num/total_layer_count: " + std::to_string(l) + "/" +
           std::to_string(layers) + "\nM73 L" + std::to_string(l) + "\nT0\nG1 X10 Y10 E12.5\n";
      if (colours > 1 && 2 * l <= layers) g += "T1\nG1 X20 Y10 E8\n";
      if (colours > 2 && 3 * l > 2 * layers) g += "T2\nG1 X30 Y10 E6\n";
    }
    return g;
  }

  // Builds one four-tray unit. Tray 0 holds colour 0 and the feeding tray the given colour; the
  // others are listed by id alone. If tray 0 feeds, the colour argument has no effect.
  static Value trays(int now, int colour) {
    Value list = Value::array();
    for (int t = 0; t < 4; ++t) {
      if (t == 0 || t == now) {
        const int c = t == 0 ? 0 : colour;
        list.push_back({{"id", std::to_string(t)},
                        {"tray_uuid", "00000000000000000000000000000000"},
                        {"tray_type", kTypes[c % 8]},
                        {"tray_color", kColours[c % 8]},
                        {"remain", -1}});
      } else {
        list.push_back({{"id", std::to_string(t)}});
      }
    }
    return Value{{"tray_now", std::to_string(now)},
                 {"tray_exist_bits", now == 0 ? "1" : "3"},
                 {"ams", Value::array({{{"id", "0"}, {"tray", list}}})}};
  }

  // The complete state a player starts with. Later reports name only some fields, so whatever they
  // leave out keeps the value given here.
  Value initialState(const Bambu& b) {
    Value s = idlePrinterState();
    s["ams"] = traysOf(b, 0, 0);
    s["nozzle_temper"] = 24.0;
    s["nozzle_target_temper"] = 0;
    s["bed_temper"] = 23.5;
    s["bed_target_temper"] = 0;
    s["layer_num"] = 0;
    s["total_layer_num"] = 0;
    s["print_error"] = 0;
    s["wifi_signal"] = "-44dBm";
    s["sdcard"] = true;
    s["lights_report"] = Value::array({{{"node", "chamber_light"}, {"mode", "on"}}});
    return s;
  }

  // The job's first report, and its job file on the printer's storage.
  Value startBambuJob(Bambu& b, double startFraction) {
    // The storage keeps the last job's file only, so a long run stays small.
    if (ftps && !b.plan.file.empty()) ftps->removeFile(b.info.ip, b.plan.file);
    // Replaces the old plan together with its file name, so removing the old file has to come
    // before this.
    b.plan = newPlan(b.info, ++b.jobCount, startFraction);
    b.plan.file = "/cache/" + b.plan.name + ".gcode.3mf";
    b.runout = false;
    b.refilled = false;
    b.pausedReports = 0;
    b.hmsReports = 0;
    Value mapping = Value::array();
    Value amsMapping = Value::array();
    if (ftps && !b.info.jobFilesHidden) {
      // One to three colours per job, the grams split 70/30 or 60/25/15.
      const int colours = 1 + b.jobCount % 3;
      // The row is picked by the number of colours. jobCount was raised above, so the first job
      // has two colours, the second three, the third one, and so on in turn.
      static const double kShare[3][3] = {{1, 0, 0}, {0.7, 0.3, 0}, {0.6, 0.25, 0.15}};
      std::string config = "<config><plate><metadata key=\"index\" value=\"1\"/>";
      double left = b.plan.grams;
      for (int k = 0; k < colours; ++k) {
        // The first filament takes the colour index of b.tray and the others follow it; with tray
        // 0, three filaments use indexes 0, 1 and 2.
        const int c = (b.tray + k) % 8;
        const double share = kShare[colours - 1][k];
        // The last filament takes what is left, so the parts add up to the job's weight despite
        // rounding: 20 g in three colours become 12, 5 and 3.
        const double grams = k + 1 == colours ? left : b.plan.grams * share;
        left -= grams;
        // An AMS HT printer feeds the first filament from HT 128 (mapping
        // 128 × 256), the others from its AMS trays 0 and 1.
        const bool fromHt = b.info.amsHt && k == 0;
        const std::string type = fromHt ? "PETG-CF" : kTypes[c];
        // Cuts off the last two digits (alpha): "00AE42FF" becomes "00AE42".
        const std::string colour = fromHt ? "2B2B2B" : std::string(kColours[c]).substr(0, 6);
        config += "<filament id=\"" + std::to_string(k + 1) + "\" type=\"" + type + "\" color=\"#" +
                  colour + "\" used_m=\"" + fmt1(b.plan.mm * share / 1000) + "\" used_g=\"" +
                  std::to_string(grams) + "\"/>";
      }
      if (b.info.amsHt) {
        for (int k = 0; k < colours; ++k) {
          // With three colours, mapping becomes [32768, 0, 1] and ams_mapping [128, 0, 1].
          mapping.push_back(k == 0 ? 128 * 256 : k - 1);
          amsMapping.push_back(k == 0 ? 128 : k - 1);
        }
      } else if (b.info.refills) {
        for (int k = 0; k < colours; ++k) mapping.push_back(k);
        amsMapping = mapping;
        // The backup takes over halfway through each such job, without a draw.
        b.plan.refillAt = 0.5;
        b.plan.spoolAt = -1;  // its trays change only by the refill
      }
      // Overrides the drawn value, so each job with two or three colours fails at 60 percent while
      // those with one colour keep their drawn chance.
      if (b.info.failsMultiColour && colours > 1) b.plan.failAt = 0.6;
      config += "</plate></config>";
      // The file is stored before the caller sends the first report, so a client that reacts to
      // the report finds it there.
      ftps->putFile(
          b.info.ip, b.plan.file,
          test::makeZip({{"3D/3dmodel.model", std::string(2000, 'm')},
                         {"Metadata/slice_info.config", config},
                         {"Metadata/plate_1.gcode", plateGcode(b.plan.layers, colours)}}));
    }
    if (b.info.amsHt && mapping.empty()) {  // the file is not served: one filament
      mapping.push_back(128 * 256);
      amsMapping.push_back(128);
    }
    Value first{{"gcode_state", "PREPARE"},
                {"subtask_name", b.plan.name},
                {"task_id", std::to_string(++taskIds + 700000000)},
                {"subtask_id", std::to_string(taskIds + 800000000)},
                {"gcode_file", "/data/Metadata/plate_1.gcode"},
                {"stg_cur", 2},
                {"mc_percent", 0},
                {"mc_remaining_time", static_cast<int>(b.plan.seconds / 60) + 1},
                {"layer_num", 0},
                {"total_layer_num", b.plan.layers},
                {"print_error", 0},
                {"nozzle_target_temper", 220},
                {"bed_target_temper", 55}};
    if (b.info.amsHt || b.info.refills) {
      first["mapping"] = std::move(mapping);
      first["ams_mapping"] = std::move(amsMapping);
    }
    // b.refilled was reset above, so this report shows the first tray full again for the new job.
    if (b.info.refills) first["ams"] = traysOf(b, 0, 0);
    return first;
  }

  // What a running job reports now.
  Value progress(Bambu& b, bool p1) {
    // The fraction is capped at 1 because the last step may overshoot. A 600-second job with 100
    // layers and 150 seconds done gives 25 percent, layer 25 and 7 minutes left; a P1 printer
    // sends that odd percentage as "25".
    const double f = std::min(1.0, b.plan.done / b.plan.seconds);
    const int pct = static_cast<int>(f * 100);
    Value d{{"mc_remaining_time", static_cast<int>((b.plan.seconds - b.plan.done) / 60)},
            {"layer_num", static_cast<int>(f * b.plan.layers)},
            {"nozzle_temper", std::round(uniform(218.5, 221.5) * 10) / 10},
            {"bed_temper", std::round(uniform(54.5, 55.5) * 10) / 10}};
    // P1 printers send some numbers as text.
    if (p1 && pct % 2) {
      d["mc_percent"] = std::to_string(pct);
    } else {
      d["mc_percent"] = pct;
    }
    return d;
  }

  // True for the one step that moves from below the mark up to or past it, so an event fires once
  // even if a long step jumps over it: 0.48 to 0.52 crosses 0.5. A negative mark is never crossed.
  static bool crossed(double at, double before, double after) {
    return at >= 0 && before < at && after >= at;
  }

  // One step of a Bambu printer; returns the report to send (null: none).
  Value stepBambu(Bambu& b, Clock::time_point now) {
    const bool p1 = !b.x1;
    // Idle, Prepare and Paused return from inside the switch; only a running job goes on to the
    // progress and event code below it.
    switch (b.phase) {
      case Phase::Idle: {
        if (now < b.idleUntil) {
          // An idle printer cools down and still reports now and then.
          return Value{{"nozzle_temper", std::round(uniform(23, 30) * 10) / 10},
                       {"bed_temper", std::round(uniform(22, 26) * 10) / 10}};
        }
        b.phase = Phase::Prepare;
        return startBambuJob(b, 0);
      }
      case Phase::Prepare:
        b.phase = Phase::Running;
        // The clock starts here, so the time spent preparing does not count as printing.
        b.lastTick = now;
        return Value{{"gcode_state", "RUNNING"}, {"stg_cur", p1 ? Value("0") : Value(0)}};
      case Phase::Paused: {
        // Moves the clock on without adding to the job, so paused time is not printed time.
        b.lastTick = now;
        // Counts reports, not seconds: with 3, two reports stay paused and the third resumes the
        // job.
        if (--b.pausedReports > 0) return Value{{"nozzle_temper", 215.0}};
        b.phase = Phase::Running;
        Value d{{"gcode_state", "RUNNING"}, {"stg_cur", 0}};
        if (b.runout) {
          // Fed again: the new spool sits where the old one ran out.
          b.runout = false;
          d["ams"] = traysOf(b, b.tray, b.tray);
        }
        return d;
      }
      case Phase::Running:
        break;
    }
    const double before = b.plan.done / b.plan.seconds;
    b.plan.done += std::chrono::duration<double>(now - b.lastTick).count();
    b.lastTick = now;
    const double after = std::min(1.0, b.plan.done / b.plan.seconds);
    Value d = progress(b, p1);
    // Clearing a warning needs an explicit empty list. Reports are merged into the state, so
    // leaving the field out would keep the old warning.
    if (b.hmsReports > 0 && --b.hmsReports == 0) d["hms"] = Value::array();
    // Tested before the end and the other events, so a step that passes several marks ends the job
    // as failed.
    if (crossed(b.plan.failAt, before, after)) {
      b.phase = Phase::Idle;
      b.idleUntil = now + idleGap();
      endJob(b.plan, true);
      d["gcode_state"] = "FAILED";
      d["print_error"] = 50348044;  // 0x0300400C: the job was cancelled on a fault
      d["stg_cur"] = 255;
      d["hms"] = Value::array();
      return d;
    }
    // Returns a new object instead of d, so percentage and layer show their exact final values.
    if (after >= 1.0) {
      b.phase = Phase::Idle;
      b.idleUntil = now + idleGap();
      endJob(b.plan, false);
      return Value{{"gcode_state", "FINISH"}, {"mc_percent", 100},
                   {"mc_remaining_time", 0},  {"layer_num", b.plan.layers},
                   {"stg_cur", 255},          {"nozzle_target_temper", 0},
                   {"bed_target_temper", 0},  {"hms", Value::array()}};
    }
    // At most one of these four events happens per step, in this order. If two marks fall into the
    // same step, the later branch is passed over for this job, since crossed holds for that step
    // alone.
    if (crossed(b.plan.pauseAt, before, after)) {
      b.phase = Phase::Paused;
      // The cast cuts off the fraction, so a pause lasts 2 to 4 reports.
      b.pausedReports = static_cast<int>(uniform(2, 5));
      d["gcode_state"] = "PAUSE";
      d["stg_cur"] = 16;
    } else if (crossed(b.plan.runoutAt, before, after)) {
      b.phase = Phase::Paused;
      b.pausedReports = static_cast<int>(uniform(2, 5));
      // Remembered so that the report that resumes the job also shows the tray filled again.
      b.runout = true;
      d["gcode_state"] = "PAUSE";
      d["stg_cur"] = 6;
    } else if (crossed(b.plan.refillAt, before, after)) {
      b.refilled = true;  // the first tray ran empty; the backup feeds on
      // The switch to the backup goes on printing; only the tray report changes.
      d["ams"] = traysOf(b, 0, 0);
    } else if (crossed(b.plan.spoolAt, before, after)) {
      if (b.info.amsHt) {
        b.ht2Filled = !b.ht2Filled;  // a spool into HT 129, or out of it
      } else {
        b.tray = b.tray == 0 ? 1 + static_cast<int>(uniform(0, 6.99)) : 0;
      }
      d["ams"] = traysOf(b, b.tray, b.tray == 0 ? 0 : b.tray);
    }
    // Stands apart from the chain above, so a warning can arrive in the same report as a pause or
    // a spool change.
    if (crossed(b.plan.hmsAt, before, after)) {
      // The severity sits in the upper 16 bits of the code: 1 gives 0x00010003 (65539) and 2 gives
      // 0x00020003 (131075).
      const int severity = chance(0.5) ? 1 : 2;
      d["hms"] = Value::array({{{"attr", 50331904}, {"code", (severity << 16) | 0x0003}}});
      b.hmsReports = static_cast<int>(uniform(3, 8));
    }
    return d;
  }

  // Sends a step's changes in the printer's own style: msg 0 goes with the full object, msg 1 with
  // the changes alone. Before its player exists, a printer sends nothing.
  void send(Bambu& b, const Value& delta) {
    if (!b.player) return;
    if (b.x1) {
      // X1 printers send the whole object every time.
      Value full = b.player->state();
      deepMerge(full, delta);
      full["command"] = "push_status";
      full["msg"] = 0;
      b.player->send(full);
    } else {
      Value d = delta;
      d["command"] = "push_status";
      d["msg"] = 1;
      b.player->send(d);
    }
    ++reports;
  }

  // Waits a random gap, makes one step, sends it and arms itself again. The step runs under mu but
  // the sending does not, so publishing does not hold up callers that need the lock.
  void scheduleBambu(Bambu& b) {
    std::chrono::milliseconds gap;
    {
      std::lock_guard l(mu);
      gap = reportGap();
    }
    b.timer.expires_after(gap);
    b.timer.async_wait([this, &b](const boost::system::error_code& ec) {
      if (ec) return;
      Value d;
      {
        std::lock_guard l(mu);
        d = stepBambu(b, Clock::now());
      }
      // A null step means there is nothing to report; the timer goes on all the same.
      if (!d.is_null()) send(b, d);
      scheduleBambu(b);
    });
  }

  // ---- Creality printers

  json crealityIdleFields(const Creality& c) {
    return {{"state", 0},
            {"deviceState", 0},
            {"hostname", c.info.name},
            {"model", "K1 Max"},
            {"printFileName", ""},
            {"printProgress", 0},
            {"printJobTime", 0},
            {"printLeftTime", "0"},
            {"usedMaterialLength", "0.0"},
            {"materialStatus", 0},
            {"nozzleTemp", "24.00"},
            {"bedTemp0", "23.00"},
            {"err", {{"errcode", 0}, {"key", 0}}}};
  }

  // Keeps the change in c.fields first and passes it on only if a simulator exists. An offline
  // printer thus goes on with its job, and its next simulator starts from the current fields.
  void setCreality(Creality& c, const json& delta) {
    for (const auto& [k, v] : delta.items()) c.fields[k] = v;
    // The printer also pushes what changed on its own, between the answers
    // to the program's requests.
    if (c.sim) {
      c.sim->set(delta);
      c.sim->push(dumpJson(delta));
    }
    ++reports;
  }

  json crealityProgress(Creality& c) {
    // Capped as for the Bambu printers. A 600-second job with 150 seconds done reports 25 percent,
    // job time 150 and time left "450", the last one as text.
    const double f = std::min(1.0, c.plan.done / c.plan.seconds);
    return {{"state", 1},
            {"deviceState", 1},
            {"printProgress", static_cast<int>(f * 100)},
            {"printJobTime", static_cast<int>(c.plan.done)},
            {"printLeftTime", std::to_string(static_cast<int>(c.plan.seconds - c.plan.done))},
            {"usedMaterialLength", fmt1(f * c.plan.mm)},
            {"layer", static_cast<int>(f * c.plan.layers)},
            {"TotalLayer", c.plan.layers},
            {"nozzleTemp", fmt1(uniform(219, 221))},
            {"bedTemp0", fmt1(uniform(59, 61))}};
  }

  // Starts printing at once, without a preparing phase. The returned fields also clear a runout or
  // error left over from the job before.
  json startCrealityJob(Creality& c, double startFraction) {
    c.plan = newPlan(c.info, ++c.jobCount, startFraction);
    c.plan.file = std::string(kCrealityDir) + c.plan.name + ".gcode";
    c.files.push_back({{"name", c.plan.name + ".gcode"}, {"filamentWeight", fmt1(c.plan.grams)}});
    // Keeps the 20 newest files; new ones are appended, so the oldest is at the front.
    if (c.files.size() > 20) c.files.erase(c.files.begin());
    if (c.sim) c.sim->setFiles(c.files);
    c.phase = Phase::Running;
    json d = crealityProgress(c);
    d["printFileName"] = c.plan.file;
    d["materialStatus"] = 0;
    d["err"] = {{"errcode", 0}, {"key", 0}};
    c.runoutReports = 0;
    c.errReports = 0;
    return d;
  }

  // One step of a Creality printer; returns the fields that change. Its jobs end finished: the
  // drawn pause, spool and fail marks are not looked at here.
  json stepCreality(Creality& c, Clock::time_point now) {
    if (c.phase == Phase::Idle) {
      if (now < c.idleUntil) return {{"nozzleTemp", fmt1(uniform(23, 30))}};
      // Resets the clock, so that the idle time is not added to the new job.
      c.lastTick = now;
      return startCrealityJob(c, 0);
    }
    const double before = c.plan.done / c.plan.seconds;
    c.plan.done += std::chrono::duration<double>(now - c.lastTick).count();
    c.lastTick = now;
    const double after = std::min(1.0, c.plan.done / c.plan.seconds);
    if (after >= 1.0) {
      c.phase = Phase::Idle;
      c.idleUntil = now + idleGap();
      endJob(c.plan, false);
      // The history runs from newest to oldest, so an entry goes in at the front and the one
      // beyond 20 falls off the end.
      c.history.insert(c.history.begin(), {{"filename", c.plan.file},
                                           {"usagematerial", fmt1(c.plan.mm)},
                                           {"printTime", static_cast<int>(c.plan.seconds)},
                                           {"printStatus", 1}});
      if (c.history.size() > 20) c.history.erase(c.history.end() - 1);
      if (c.sim) c.sim->setHistory(c.history);
      return {{"state", 2},           {"deviceState", 0},
              {"printProgress", 100}, {"printJobTime", static_cast<int>(c.plan.seconds)},
              {"printLeftTime", "0"}, {"usedMaterialLength", fmt1(c.plan.mm)}};
    }
    json d = crealityProgress(c);
    // The countdown runs before a new runout is set, so a fresh count is not lowered in the step
    // that sets it. The job goes on printing meanwhile.
    if (c.runoutReports > 0 && --c.runoutReports == 0) d["materialStatus"] = 0;
    if (crossed(c.plan.runoutAt, before, after)) {
      d["materialStatus"] = 1;
      c.runoutReports = static_cast<int>(uniform(2, 5));
    }
    // A printer error that clears by itself a few changes later.
    if (c.errReports > 0 && --c.errReports == 0) d["err"] = {{"errcode", 0}, {"key", 0}};
    if (crossed(c.plan.hmsAt, before, after)) {
      // The error stays in the fields until errReports has counted down, 3 to 7 steps later.
      d["err"] = {{"errcode", 2051}, {"key", 1}};
      c.errReports = static_cast<int>(uniform(3, 8));
    }
    return d;
  }

  void scheduleCreality(Creality& c) {
    std::chrono::milliseconds gap;
    {
      std::lock_guard l(mu);
      gap = reportGap();
    }
    c.timer.expires_after(gap);
    c.timer.async_wait([this, &c](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard l(mu);
        // Unlike the Bambu path, the sending stays under mu, because takeOffline moves c.sim away
        // under the same lock.
        setCreality(c, stepCreality(c, Clock::now()));
      }
      scheduleCreality(c);
    });
  }

  // Hands the printer's current fields, history and files to a new simulator. c.sim is set only
  // once it listens, so a failed start leaves the printer without one.
  Result<void> startCreality(Creality& c) {
    CrealitySimOptions o;
    o.address = c.info.ip;
    o.port = kCrealityPort;
    o.fields = c.fields;
    o.history = c.history;
    o.files = c.files;
    o.heartbeatEvery = std::chrono::seconds(10);
    auto sim = std::make_unique<CrealitySim>(o);
    if (auto st = sim->Start(); !st) return st;
    c.sim = std::move(sim);
    return {};
  }

  // ---- the account

  json printerDoc(const FarmPrinter& p) const {
    json d{{"isInFarm", true},
           {"isMonitored", true},
           {"customName", p.name},
           {"ipAddress", p.ip},
           {"brand", p.kind == "bambu" ? "Bambu Lab" : "Creality"}};
    if (p.kind == "bambu") {
      d["networkType"] = kBambuNetwork;
      d["serialNumber"] = p.serial;
      d["accessCode"] = p.accessCode;
      // The model follows from the serial prefix that Start chose: "00M" for X1 style, "01P" for
      // P1 style.
      d["model"] = p.serial.rfind("00M", 0) == 0 ? "X1C" : "P1S";
    } else {
      d["networkType"] = kCrealityNetwork;
      d["model"] = "K1 Max";
    }
    return d;
  }

  DocPath printersPath() const { return {"users", uid, "printers"}; }
};

Farm::Farm(FarmOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}

Farm::~Farm() { Stop(); }

// An empty text means that Bambu printers can be simulated here; otherwise it says what is
// lacking.
std::string Farm::unavailable() {
  // Certificates and password files are made in this process: the broker is
  // the only program needed.
  if (!mosquittoBin()) return "mosquitto is not installed (scripts/deps installs it)";
  return "";
}

Result<void> Farm::Start() {
  auto& d = *impl_;
  if (d.started) return Error{ErrorCode::Failed, "the farm was started before"};
  // Set before anything can fail, so a farm whose start failed cannot be started again either.
  d.started = true;
  const FarmOptions& o = d.opts;
  // A farm of Creality printers alone needs no broker and runs without mosquitto.
  if (o.bambu + o.bambuSpares > 0) {
    if (auto why = unavailable(); !why.empty()) return Error{ErrorCode::Failed, why};
  }
  const auto now = Clock::now();

  // The printers and their plans.
  {
    std::lock_guard l(d.mu);
    const int nb = o.bambu + o.bambuSpares;
    for (int i = 0; i < nb; ++i) {
      auto b = std::make_unique<Impl::Bambu>(d.io);
      // Styles alternate: even indexes are P1, odd ones X1.
      b->x1 = i % 2 == 1;
      b->probe = i < o.probes;
      // With 10 printers per broker, indexes 0 to 9 form group 0 and 10 to 19 group 1. The lower
      // bound of 1 avoids a division by zero.
      b->group = i / std::max(1, o.bambuPerBroker);
      FarmPrinter& p = b->info;
      p.kind = "bambu";
      p.id = "farm-b" + pad(i + 1, 3);
      p.name = "Farm-B" + pad(i + 1, 3);
      p.ip = loopback(o.subnet, i);
      // Style prefix, last three digits of the seed, then the printer's number: with seed 7 the
      // second printer is "00M09A007000002".
      p.serial =
          (b->x1 ? "00M09A" : "01P00A") + pad(static_cast<int>(o.seed % 1000), 3) + pad(i + 1, 6);
      p.accessCode = pad(static_cast<int>(d.uniform(10000000, 99999999)), 8);
      // The spares come after the listed printers and stay out of the account until replaceListed
      // swaps them in.
      p.listed = i < o.bambu;
      // The special roles take consecutive index ranges and do not overlap. With 2 AMS HT, 1
      // failing and 3 refill printers, these are indexes 0 to 1, 2, and 3 to 5.
      p.amsHt = i < o.htPrinters;
      p.failsMultiColour = !p.amsHt && i < o.htPrinters + o.failingPrinters;
      p.refills = !p.amsHt && !p.failsMultiColour &&
                  i < o.htPrinters + o.failingPrinters + o.refillPrinters;
      // Hides the files of the last listed printers, at the other end from the special roles.
      p.jobFilesHidden = p.listed && i >= o.bambu - o.hiddenJobFiles;
      d.bambu.push_back(std::move(b));
    }
    const int nc = o.creality + o.crealitySpares;
    for (int i = 0; i < nc; ++i) {
      auto c = std::make_unique<Impl::Creality>(d.io);
      FarmPrinter& p = c->info;
      p.kind = "creality";
      p.id = "farm-c" + pad(i + 1, 3);
      p.name = "Farm-C" + pad(i + 1, 3);
      // Starts four subnets further on, which leaves room for 800 Bambu addresses (4 × 200) before
      // the two ranges meet.
      p.ip = loopback(o.subnet + 4, i);
      p.listed = i < o.creality;
      c->fields = d.crealityIdleFields(*c);
      c->idleUntil = now + d.idleGap();
      d.creality.push_back(std::move(c));
    }
  }

  // Storage for job files, when it can run here.
  if (o.jobFiles && !d.bambu.empty() && FarmFtps::unavailable().empty()) {
    auto f = std::make_unique<FarmFtps>();
    Result<void> st;
    for (const auto& b : d.bambu) {
      // After the first failure the remaining printers are passed over and the storage is not
      // started.
      if (st) st = f->addPrinter(b->info.ip, b->info.accessCode, b->info.serial);
    }
    if (st) st = f->Start();
    if (st) {
      // Kept only once it runs, as startBambuJob takes a set ftps as the sign to build and store
      // job files. A failure is noted in jobFilesProblem and does not stop the farm.
      d.ftps = std::move(f);
    } else {
      d.jobFilesProblem = st.error().detail;
    }
  } else if (o.jobFiles && !d.bambu.empty()) {
    d.jobFilesProblem = FarmFtps::unavailable();
  }

  // Brokers, one per group.
  for (std::size_t i = 0; i < d.bambu.size();) {
    std::vector<BrokerGroup::Member> members;
    const int g = d.bambu[i]->group;
    // Group numbers rise with the index, so one pass collects each group. Its position in d.groups
    // then equals its number, which takeOffline and bringOnline rely on.
    for (; i < d.bambu.size() && d.bambu[i]->group == g; ++i) {
      const auto& p = d.bambu[i]->info;
      members.push_back({p.ip, p.serial, p.accessCode});
    }
    auto group = std::make_unique<BrokerGroup>(std::move(members));
    if (auto st = group->Start(); !st) return st;
    d.groups.push_back(std::move(group));
  }

  // The printers' first state: idle, mid-job, or a probe's endless job.
  for (auto& bp : d.bambu) {
    auto& b = *bp;
    Value state;
    {
      std::lock_guard l(d.mu);
      state = d.initialState(b);
      if (b.probe || o.startPrinting) {
        // A printer that starts mid-job needs the job's first report merged in as well, since it
        // carries the name, ids and layer total that progress leaves out.
        deepMerge(state, d.startBambuJob(b, b.probe ? 0.0 : d.uniform(0.1, 0.6)));
        // Stretches the job so far that its progress stays near zero.
        if (b.probe) b.plan.seconds = 1e9;
        deepMerge(state, Value{{"gcode_state", "RUNNING"}, {"stg_cur", 0}});
        deepMerge(state, d.progress(b, false));
        if (b.probe) state["mc_percent"] = 0;
        b.phase = Impl::Phase::Running;
        b.lastTick = now;
      } else {
        b.idleUntil = now + d.idleGap();
      }
    }
    b.player = std::make_unique<BambuPlayer>("ssl://" + b.info.ip + ":" + std::to_string(kMqttPort),
                                             b.info.serial, b.info.accessCode, std::move(state));
  }
  // The MQTT library moves a TLS handshake on only now and then while other
  // connections are open, so the printers connect side by side, not in turn.
  {
    // The threads share one counter. Each takes the next index from it, so every printer is
    // started by exactly one thread.
    std::atomic<std::size_t> next{0};
    std::mutex errMu;
    std::string failure;
    std::vector<std::thread> starters;
    const std::size_t n = std::min<std::size_t>(d.bambu.size(), 50);
    for (std::size_t t = 0; t < n; ++t) {
      starters.emplace_back([&] {
        for (std::size_t i = next++; i < d.bambu.size(); i = next++) {
          if (auto st = d.bambu[i]->player->Start(); !st) {
            // Several starts may fail at once; the lock guards the text, and the last failure
            // written is the one returned.
            std::lock_guard l(errMu);
            failure = st.error().detail;
          }
        }
      });
    }
    for (auto& t : starters) t.join();
    if (!failure.empty()) return Error{ErrorCode::Failed, failure};
  }

  for (auto& cp : d.creality) {
    auto& c = *cp;
    {
      std::lock_guard l(d.mu);
      if (o.startPrinting) {
        c.lastTick = now;
        // No simulator exists yet, so this only fills c.fields, which startCreality then hands
        // over as the first state.
        d.setCreality(c, d.startCrealityJob(c, d.uniform(0.1, 0.6)));
      }
    }
    if (auto st = d.startCreality(c); !st) return st;
  }

  // The documents are seeded before the account starts to serve, so the first client already finds
  // the whole printer list.
  if (o.account) {
    AccountPeerOptions ao;
    ao.address = o.accountAddress;
    ao.port = o.accountPort;
    ao.users = {{d.email, d.password, d.uid, false, ""}};
    d.account = std::make_unique<AccountPeer>(ao);
    std::lock_guard l(d.mu);
    for (const auto& b : d.bambu) {
      if (b->info.listed)
        d.account->seedDocument(d.printersPath(), d.printerDoc(b->info), b->info.id);
    }
    for (const auto& c : d.creality) {
      if (c->info.listed)
        d.account->seedDocument(d.printersPath(), d.printerDoc(c->info), c->info.id);
    }
  }
  if (d.account) {
    if (auto st = d.account->Start(); !st) return st;
  }

  // One scheduler thread for every printer's job loop.
  for (auto& b : d.bambu) {
    // Probes are left out, so a probe's reports come from explicit calls and not from a timer.
    if (!b->probe) d.scheduleBambu(*b);
  }
  for (auto& c : d.creality) d.scheduleCreality(*c);
  d.thread = std::thread([&d] {
    // The work guard keeps run() going when no timer is pending, as in a farm of probes alone.
    auto guard = asio::make_work_guard(d.io);
    d.io.run();
  });
  return {};
}

// Runs once. The scheduler is stopped and joined before anything it uses, and the players stop
// before their brokers, so they do not try to reconnect to a broker that is going away.
void Farm::Stop() {
  auto& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  d.io.stop();
  if (d.thread.joinable()) d.thread.join();
  for (auto& b : d.bambu) {
    if (b->player) b->player->Stop();
  }
  for (auto& c : d.creality) {
    if (c->sim) c->sim->Stop();
  }
  for (auto& g : d.groups) g->Stop();
  if (d.ftps) d.ftps->Stop();
  if (d.account) d.account->Stop();
}

// Returns copies taken under the lock, Bambu printers first, spares included.
std::vector<FarmPrinter> Farm::printers() const {
  std::lock_guard l(impl_->mu);
  std::vector<FarmPrinter> out;
  for (const auto& b : impl_->bambu) out.push_back(b->info);
  for (const auto& c : impl_->creality) out.push_back(c->info);
  return out;
}

bool Farm::jobFilesServed() const { return impl_->ftps != nullptr; }
std::string Farm::jobFilesProblem() const { return impl_->jobFilesProblem; }

// Null if the farm runs without the account; the farm keeps ownership.
AccountPeer* Farm::account() { return impl_->account.get(); }
std::string Farm::uid() const { return impl_->uid; }
std::string Farm::email() const { return impl_->email; }
std::string Farm::password() const { return impl_->password; }

// Stores a refresh token issued by the account peer in the folder's secret store, where a program
// using that folder can find it instead of a sign-in with a password.
Result<void> Farm::signIn(const fs::path& dataDir) {
  if (!impl_->account) return Error{ErrorCode::Failed, "the farm runs without the account"};
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  auto store = NewSecretStore(dataDir);
  if (!store) return Error{ErrorCode::Failed, "no secret store in " + dataDir.string()};
  return store->SetSecret("firebase_refresh_token", impl_->account->issueRefreshToken(impl_->uid));
}

// Takes a share of the listed printers off the network and returns their ids. Printers already
// offline are passed over, so repeated calls take further ones.
std::vector<std::string> Farm::takeOffline(double share) {
  auto& d = *impl_;
  std::vector<std::string> ids;
  std::vector<BrokerGroup*> stop;
  std::vector<std::unique_ptr<CrealitySim>> sims;
  {
    std::lock_guard l(d.mu);
    // Bambu: whole broker groups, the first ones whose printers are listed.
    int listed = 0;
    for (const auto& b : d.bambu) listed += b->info.listed ? 1 : 0;
    // Rounded up: 0.1 of 25 printers is 3. Since whole groups go, more than that may be taken.
    const int want = static_cast<int>(std::ceil(share * listed));
    int taken = 0;
    for (std::size_t g = 0; g < d.groups.size() && taken < want; ++g) {
      if (!d.groups[g]->running()) continue;
      bool any = false;
      for (auto& b : d.bambu) {
        if (b->group != static_cast<int>(g)) continue;
        any = any || b->info.listed;
      }
      if (!any) continue;
      // Only collected here and stopped after the lock is released, because stopping waits for
      // processes and threads while the steps need mu.
      stop.push_back(d.groups[g].get());
      for (auto& b : d.bambu) {
        if (b->group != static_cast<int>(g)) continue;
        // The group's spares lose their broker too, so they are marked and returned as well, but
        // they do not count towards the share.
        b->info.online = false;
        ids.push_back(b->info.id);
        taken += b->info.listed ? 1 : 0;
        if (d.ftps) d.ftps->setOffline(b->info.ip, true);
      }
    }
    listed = 0;
    for (const auto& c : d.creality) listed += c->info.listed ? 1 : 0;
    const int wantC = static_cast<int>(std::ceil(share * listed));
    int takenC = 0;
    for (auto& c : d.creality) {
      if (takenC >= wantC) break;
      if (!c->info.listed || !c->info.online) continue;
      c->info.online = false;
      ids.push_back(c->info.id);
      // Leaves c->sim null, which setCreality takes as offline.
      sims.push_back(std::move(c->sim));
      ++takenC;
    }
  }
  for (auto* g : stop) g->Stop();
  for (auto& s : sims) {
    if (s) s->Stop();
  }
  return ids;
}

Result<void> Farm::bringOnline() {
  auto& d = *impl_;
  for (std::size_t g = 0; g < d.groups.size(); ++g) {
    if (d.groups[g]->running()) continue;
    // Started without mu, since the broker may take seconds to free its ports and listen. The
    // players are not restarted; they reconnect by themselves.
    if (auto st = d.groups[g]->Start(); !st) return st;
    std::lock_guard l(d.mu);
    for (auto& b : d.bambu) {
      if (b->group != static_cast<int>(g)) continue;
      b->info.online = true;
      if (d.ftps) d.ftps->setOffline(b->info.ip, false);
    }
  }
  // Held while the simulators start, because the timer steps read c->sim under this lock.
  std::lock_guard l(d.mu);
  for (auto& c : d.creality) {
    if (c->info.online) continue;
    // Same address, same state: as the printer coming back on the network.
    if (auto st = d.startCreality(*c); !st) return st;
    c->info.online = true;
  }
  return {};
}

// Swaps a share of the listed printers for spares, separately for each kind, and returns the ids
// that left the list.
std::vector<std::string> Farm::replaceListed(double share) {
  auto& d = *impl_;
  std::vector<std::string> removed;
  std::lock_guard l(d.mu);
  auto replace = [&](std::vector<FarmPrinter*> all) {
    int listed = 0;
    for (auto* p : all) listed += p->listed ? 1 : 0;
    const int want = static_cast<int>(std::ceil(share * listed));
    std::vector<FarmPrinter*> spares;
    // The spares are collected before any swap, so a printer unlisted in this call is not put back
    // by it.
    for (auto* p : all) {
      if (!p->listed) spares.push_back(p);
    }
    int n = 0;
    for (auto* p : all) {
      // Ends at the wanted number or when the spares run out, so fewer than asked may be swapped.
      if (n >= want || n >= static_cast<int>(spares.size())) break;
      if (!p->listed) continue;
      p->listed = false;
      spares[static_cast<std::size_t>(n)]->listed = true;
      removed.push_back(p->id);
      if (d.account) {
        // The account's documents follow the flags: the old printer's goes and the spare's is
        // added under its own id.
        d.account->deleteDocument({"users", d.uid, "printers", p->id});
        const FarmPrinter& s = *spares[static_cast<std::size_t>(n)];
        d.account->seedDocument(d.printersPath(), d.printerDoc(s), s.id);
      }
      ++n;
    }
  };
  std::vector<FarmPrinter*> b, c;
  for (auto& x : d.bambu) b.push_back(&x->info);
  for (auto& x : d.creality) c.push_back(&x->info);
  replace(b);
  replace(c);
  return removed;
}

// Sends a percentage from a probe and returns the time taken just before sending, from which a
// caller can measure the delay. If i is out of range or no probe, nothing is sent but a time is
// still returned.
Clock::time_point Farm::probe(int i, int percent) {
  auto& d = *impl_;
  Impl::Bambu* b = nullptr;
  {
    std::lock_guard l(d.mu);
    if (i >= 0 && i < static_cast<int>(d.bambu.size()) &&
        d.bambu[static_cast<std::size_t>(i)]->probe)
      b = d.bambu[static_cast<std::size_t>(i)].get();
  }
  const auto at = Clock::now();
  if (b && b->player) {
    b->player->send(Value{{"mc_percent", percent}});
    ++d.reports;
  }
  return at;
}

// Sends the given object as it is, without adding command or msg. An unknown id, or that of a
// Creality printer, does nothing.
void Farm::sendBambu(const std::string& printerId, const Value& print) {
  auto& d = *impl_;
  for (auto& b : d.bambu) {
    if (b->info.id == printerId && b->player) {
      b->player->send(print);
      ++d.reports;
      return;
    }
  }
}

// Returns a copy in the order the jobs were drawn, including those still running.
std::vector<FarmJob> Farm::jobs() const {
  std::lock_guard l(impl_->mu);
  return impl_->jobs;
}

std::uint64_t Farm::reportsSent() const { return impl_->reports.load(); }

}  // namespace pelvu::peers

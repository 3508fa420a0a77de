// A whole print farm on one machine: simulated Bambu Lab and Creality
// printers, each on a loopback address of its own and on the printers' real
// ports, running jobs on a loop, and optionally the account stand-in with a
// signed-in user whose printer documents name exactly those printers.
//
// How it scales to hundreds of printers in one process:
// - Bambu Lab: one mosquitto process serves a group of printers, one TLS
//   listener per printer address (certificate common name = serial, its own
//   password file with the access code); a printer dropping off is its
//   group's broker stopping. The printers themselves are MQTT clients in this
//   process, driven by one scheduler thread.
// - Job files: one implicit-TLS FTP server on port 990 of every Bambu
//   address (FarmFtps), when the port can be bound (root).
// - Creality: one WebSocket stand-in per printer address.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/docvalue.h"
#include "core/result.h"

namespace pelvu::peers {

class AccountPeer;

struct FarmOptions {
  int bambu = 0;     // Bambu Lab printers in the account's list
  int creality = 0;  // Creality printers in the account's list
  // Printers of each kind started but not in the list, for replacing.
  int bambuSpares = 0;
  int crealitySpares = 0;
  // Bambu printers per broker process.
  int bambuPerBroker = 25;
  // Third octet of the first address: Bambu printers at 127.0.B.x and on,
  // Creality printers at 127.0.(B+4).x and on (x from 10, 200 per octet).
  int subnet = 1;

  // Pacing. Reports (Bambu) and changes (Creality) while printing come every
  // reportMin…reportMax (drawn per report); a job lasts jobMin…jobMax; a
  // printer rests idleMin…idleMax between jobs.
  std::chrono::milliseconds reportMin{1000}, reportMax{4000};
  std::chrono::seconds jobMin{90}, jobMax{240};
  std::chrono::seconds idleMin{5}, idleMax{20};
  // Events along a job, each with this chance per job: a pause, a filament
  // run-out, an HMS warning, a spool change, a failed job.
  double pauseChance = 0.1, runoutChance = 0.05, hmsChance = 0.05, spoolChance = 0.1,
         failChance = 0.03;
  // Every printer is already printing at start (mid-job), not idle.
  bool startPrinting = true;
  // The first `probes` Bambu printers print a job whose progress only
  // probe() changes.
  int probes = 0;
  // Job files on the Bambu printers' storage (FarmFtps on port 990).
  bool jobFiles = true;
  // The first htPrinters Bambu printers carry two AMS HT units (ids 128 and
  // 129) beside their AMS and feed every job's first filament from the first
  // of them; their spool changes fill and empty the second.
  int htPrinters = 0;
  // The next failingPrinters Bambu printers (after the AMS HT ones) cancel
  // every multi-colour job at 60 %, when some of each colour is used; the
  // next refillPrinters run their first filament's tray empty halfway
  // through a job, and the AMS feeds on from a backup tray (tray 4) holding
  // the same material and colour.
  int failingPrinters = 0;
  int refillPrinters = 0;
  // The last hiddenJobFiles listed Bambu printers keep their job files where
  // FTPS does not serve them (internal storage of newer models).
  int hiddenJobFiles = 0;

  bool account = false;
  std::string accountAddress = "127.0.0.1";
  std::uint16_t accountPort = 0;  // 0: any free port
  unsigned seed = 1;              // random choices are repeatable
};

struct FarmPrinter {
  std::string id;    // the account document's id
  std::string kind;  // "bambu" or "creality"
  std::string name;  // customName
  std::string ip;
  std::string serial;      // Bambu only
  std::string accessCode;  // Bambu only
  bool listed = false;     // in the account's printer list now
  bool online = true;
  bool amsHt = false;             // Bambu only: AMS HT units 128 and 129
  bool jobFilesHidden = false;    // Bambu only: job files not served
  bool failsMultiColour = false;  // Bambu only: see FarmOptions::failingPrinters
  bool refills = false;           // Bambu only: see FarmOptions::refillPrinters
};

// One job a simulated printer ran (or runs).
struct FarmJob {
  std::string printerId;
  std::string name;  // unique within the farm run
  std::chrono::system_clock::time_point started{};
  std::optional<std::chrono::system_clock::time_point> ended;
  bool failed = false;
  double grams = 0;  // what its job file / slicer weight says
};

class Farm {
 public:
  explicit Farm(FarmOptions o);
  ~Farm();  // stops everything it started
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Why the farm cannot run here (no mosquitto, openssl), or "".
  static std::string unavailable();

  // Starts brokers, printers, storage and the account; returns once every
  // printer accepts connections. Once per farm.
  Result<void> Start();
  void Stop();

  std::vector<FarmPrinter> printers() const;
  bool jobFilesServed() const;          // false when FarmFtps could not run
  std::string jobFilesProblem() const;  // why not, or ""

  // ---- the account (with FarmOptions::account)
  AccountPeer* account();
  std::string uid() const;
  std::string email() const;
  std::string password() const;
  // Stores a valid refresh token in dataDir's secret store, as a program
  // that signed in before would have it.
  Result<void> signIn(const std::filesystem::path& dataDir);

  // ---- faults
  // Takes about share of the listed printers of each kind off the network
  // (Bambu: whole broker groups; Creality: listener and connections closed;
  // their storage too); they keep printing. Returns their ids.
  std::vector<std::string> takeOffline(double share);
  // Brings every offline printer back.
  Result<void> bringOnline();
  // Replaces share of the listed printers of each kind in the account's list
  // by spares. Returns the ids removed.
  std::vector<std::string> replaceListed(double share);

  // ---- probes (FarmOptions::probes)
  // Publishes {"mc_percent": percent} from probe printer i (0-based) and
  // returns the moment just before it left.
  std::chrono::steady_clock::time_point probe(int i, int percent);

  // Sends one report from a Bambu printer now (its "print" object).
  void sendBambu(const std::string& printerId, const Value& print);

  // ---- what the printers did
  std::vector<FarmJob> jobs() const;
  std::uint64_t reportsSent() const;  // Bambu reports and Creality changes

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvu::peers

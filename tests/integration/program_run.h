// The program itself, started in a data folder and pointed at the account
// stand-in, its panel on a free port of 127.0.0.1.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/firestore_value.h"
#include "cloud/http_client.h"
#include "core/docvalue.h"
#include "core/secrets.h"
#include "peers/account_peer.h"
#include "peers/mosquitto_peer.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu::test {

struct ProgramRun {
  int port = 0;  // the panel's
  std::unique_ptr<Process> process;
};

inline ProgramRun startProgram(const std::filesystem::path& data,
                               const std::string& accountHostPort) {
  ProgramRun run;
  run.port = freeLoopbackPort();
  writeFile(data / "settings.json",
            R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(run.port) + "}");
  run.process = std::make_unique<Process>(std::vector<std::string>{PELVU_BINARY, "--no-tray"},
                                          std::map<std::string, std::optional<std::string>>{
                                              {"PELVU_DATA_DIR", data.string()},
                                              {"PELVU_DEV_PRINTERS_JSON", std::nullopt},
                                              {"FIREBASE_AUTH_EMULATOR_HOST", accountHostPort},
                                              {"FIRESTORE_EMULATOR_HOST", accountHostPort}});
  return run;
}

// Makes the data folder and stores a refresh token of uid's in its secret
// store, as a program that signed in before would have it.
inline bool storeSession(const std::filesystem::path& data, peers::AccountPeer& account,
                         const std::string& uid) {
  std::filesystem::create_directories(data);
  return NewSecretStore(data)
      ->SetSecret("firebase_refresh_token", account.issueRefreshToken(uid))
      .ok();
}

// The account document of a Bambu Lab printer behind this broker.
inline nlohmann::json bambuPrinterDocument(const std::string& name,
                                           const peers::MosquittoPeer& broker) {
  return {{"isInFarm", true},
          {"isMonitored", true},
          {"networkType", "Bambu Lab (MQTT)"},
          {"customName", name},
          {"ipAddress", broker.address()},
          {"serialNumber", broker.serial()},
          {"accessCode", broker.accessCode()}};
}

// "GET /api/status" of the program's panel on 127.0.0.1:port, or nullopt.
inline std::optional<nlohmann::json> panelStatus(int port) {
  CurlHttpClient http;
  auto r = http.Do({"GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status", {}, ""});
  if (!r || r.value().status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r.value().body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A string field of an account document's fields, or "".
inline std::string stringField(const nlohmann::json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || !it->contains("stringValue")) return "";
  return (*it)["stringValue"].get<std::string>();
}

// A "print_finished" event as the account stored it.
struct FinishEvent {
  std::string printerId, job;
  double totalGrams = 0;  // Bambu Lab jobs
};

inline std::vector<FinishEvent> finishEvents(peers::AccountPeer& account, const std::string& uid) {
  std::vector<FinishEvent> out;
  for (const nlohmann::json& d : account.documents({"users", uid, "events"})) {
    const nlohmann::json& f = d["fields"];
    if (stringField(f, "type") != "print_finished") continue;
    FinishEvent e{stringField(f, "printerId"), "", 0};
    if (f.contains("job")) {
      const nlohmann::json& jf = f["job"]["mapValue"]["fields"];
      e.job = stringField(jf, "name");
      if (jf.contains("totalGrams")) e.totalGrams = num(decodeValue(jf["totalGrams"])).first;
    }
    out.push_back(e);
  }
  return out;
}

// A Creality job's event names its file; a Bambu Lab job's names the job.
inline bool sameJob(const std::string& eventJob, const std::string& farmJob) {
  return eventJob == farmJob || eventJob == farmJob + ".gcode";
}

// Waits until the program's status shows exactly these printers, none of
// them offline. shown receives the last printer list seen (for the failure
// message).
inline bool waitAllOnline(int port, const std::set<std::string>& names,
                          std::chrono::milliseconds limit, nlohmann::json& shown) {
  return waitUntil(
      [&] {
        auto st = panelStatus(port);
        if (!st || !(*st)["printers"].is_array()) return false;
        shown = (*st)["printers"];
        std::set<std::string> online;
        for (const auto& p : shown) {
          if (p.value("status", "") != "offline") online.insert(p.value("name", ""));
        }
        return online == names;
      },
      limit);
}

}  // namespace pelvu::test

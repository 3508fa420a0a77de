// The program itself, started in a data folder and pointed at the account
// stand-in, its panel on a free port of 127.0.0.1.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/http_client.h"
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

// "GET /api/status" of the program's panel on 127.0.0.1:port, or nullopt.
inline std::optional<nlohmann::json> panelStatus(int port) {
  CurlHttpClient http;
  auto r = http.Do({"GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status", {}, ""});
  if (!r || r.value().status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r.value().body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace pelvu::test

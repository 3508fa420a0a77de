// The program itself, started in a data folder and pointed at the account
// stand-in, its panel on a free port of 127.0.0.1.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace pelvu::test

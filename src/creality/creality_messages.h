// The Creality printer's WebSocket messages: the requests the monitor sends,
// the sorting of incoming text (heartbeat, state message, noise) and the
// merging of a state message into the printer's remembered state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/docvalue.h"

namespace pelvu {

// The printer's WebSocket port; nothing else is configurable about the address.
inline constexpr unsigned short kCrealityPort = 9999;
// Largest incoming message the monitor reads (a larger one ends the connection).
inline constexpr std::size_t kCrealityMaxMessage = std::size_t{8} << 20;
// Deepest nesting of arrays and objects the monitor parses; deeper text is noise.
inline constexpr int kCrealityMaxDepth = 64;
// How many file names each of the two remembered maps holds at most.
inline constexpr std::size_t kCrealityMaxRemembered = 65'536;

// The three requests; the monitor sends nothing else but the heartbeat answer.
inline constexpr std::string_view kReqPrinterPara = "ReqPrinterPara";
inline constexpr std::string_view kReqHistory = "reqHistory";
inline constexpr std::string_view kReqGcodeFile = "reqGcodeFile";
inline constexpr std::string_view kHeartbeatAnswer = "ok";

// {"method":"get","params":{NAME:1}}
std::string crealityRequest(std::string_view name);

// What one incoming text message is.
struct CrealityText {
  enum class Kind { Ignore, Heartbeat, State };
  Kind kind = Kind::Ignore;
  Value msg;  // the parsed object of a state message
};

// Trims, drops "ok" and empty text, refuses nesting deeper than
// kCrealityMaxDepth, repairs invalid UTF-8 (each bad byte becomes U+FFFD, so a
// file name in another encoding does not cost the whole message), parses, and
// tells a heartbeat from a state message. Anything that is not a JSON object
// is ignored.
CrealityText classifyCrealityText(std::string_view text);

// A slicer weight as the printer lists it: a number, a number held as text,
// or a text with one weight per filament ("18.90, 0.71, 3.46"), which counts
// as their sum. Anything else is 0.
double crealityWeight(const Value& v);

// One filament of a multi-filament file, as the printer's file list names it.
struct CrealityFileFilament {
  std::string material;  // from "material" ("PLA;PLA;PETG")
  std::string colorHex;  // from "materialColors", as the file writes it
  double grams = 0;      // its entry of "filamentWeight" ("18.90, 0.71, 3.46")
  std::string slot;      // the box slot that feeds it ("T1D"), from "match"; "" for none
};

// The ten fields kept from state messages, each read once where its message
// comes in, the way every reader of it needs it: texts are "" unless the
// printer sent a text (cut to kPrinterTextLimit bytes), numbers may come as
// numbers or as texts that hold one and are 0 when they are neither, integers
// are cut toward zero and held inside the 64-bit range. A field a message
// lacks keeps what an earlier one brought; one never sent reads as 0 or "".
struct CrealityFields {
  std::string printFileName;      // the file's path on the printer
  double printProgress = 0;       // per cent
  std::int64_t printJobTime = 0;  // seconds printed so far
  double printLeftTime = 0;       // seconds left
  std::int64_t state = 0;         // 1 printing, 2 finished, 4 stopped, 5 paused
  std::int64_t deviceState = 0;
  double usedMaterialLength = 0;    // millimetres of filament used by the print
  std::int64_t materialStatus = 0;  // 1 when the filament ran out
  std::int64_t errCode = 0;         // "errcode" of the "err" object; 0 for no object
  std::string hostname;
  bool operator==(const CrealityFields&) const = default;
};

// "errcode" of an object, cut to an integer; 0 for anything else.
std::int64_t crealityErrCode(const Value& err);

// What the monitor remembers from the printer's messages.
struct CrealityState {
  CrealityFields fields;                    // the kept fields, as last sent
  std::map<std::string, double> historyMM;  // file path -> millimetres used
  std::map<std::string, double> estimateG;  // file name -> slicer's grams
  // File name -> its filaments, for files that list more than one.
  std::map<std::string, std::vector<CrealityFileFilament>> fileFilaments;
};

// The names of the kept fields, in the order they are read.
inline constexpr std::string_view kCrealityKeptFields[] = {
    "printFileName", "printProgress",      "printJobTime",   "printLeftTime", "state",
    "deviceState",   "usedMaterialLength", "materialStatus", "err",           "hostname"};

// The printer's file list in every shape it is answered in: the top-level
// "retGcodeFileInfo2" list, "retGcodeFileInfo" as a list or as an object
// whose "fileInfo" is the list (with "totalNum"), or a message that is the
// list itself. Null when the message holds none.
const Value* crealityFileList(const Value& msg);

// A multi-filament file list entry's filaments (one per "filamentWeight"
// entry); empty for a file of one filament.
std::vector<CrealityFileFilament> crealityFileFilaments(const Value& entry);

// Gathers the history and file list and reads the kept fields (those inside
// "params" win over top-level ones). True when at least one kept field was
// present. changed, when given, is set when the message changed anything it
// stored: a kept field's value as read (the same number sent as a text and
// then as a number is no change), or a remembered length or weight.
bool mergeCrealityMessage(CrealityState& st, const Value& msg, bool* changed = nullptr);

}  // namespace pelvu

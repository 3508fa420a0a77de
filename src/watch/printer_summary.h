// The printer summary the panel and the tray read, as typed fields, and the
// form a monitor publishes it in: its JSON text made once per change, with
// the time of the last report spliced in when an answer is written, so a
// report that moves nothing but that time publishes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/docvalue.h"

namespace pelvu {

struct SummaryFilament {
  std::string colorHex;
  std::string material;
  double grams = 0;
  bool operator==(const SummaryFilament&) const = default;
};

// The members every kind has ("lastSeen" kept apart, see SummaryView), and
// those a printer adds while something needs the user ("problem" and
// "trust", left out while empty; "serial", left out while none).
struct PrinterSummary {
  std::string name;
  std::string kind;  // "Bambu" or "Creality"
  std::string ip;
  std::string status;
  double progress = 0;
  std::string file;
  double grams = 0;
  double usedGrams = 0;  // the job's grams so far
  std::vector<std::string> colors;
  std::vector<SummaryFilament> filaments;
  std::int64_t remainingMinutes = 0;
  std::string problem;
  std::string trust;  // what kind of certificate the user is asked to trust
  std::optional<std::string> serial;
  bool operator==(const PrinterSummary&) const = default;
};

// The summary as a JSON object with lastSeen (whole seconds since 1970, 0
// before the first report).
Value summaryJson(const PrinterSummary& s, std::int64_t lastSeen);

// When a printer last reported, in whole seconds since 1970 (0 before the
// first report): the monitor sets it on every report, readers load it.
using LastSeen = std::atomic<std::int64_t>;

// A printer summary as a monitor published it, with what the status answer
// needs of it made once per change instead of once per answer: its JSON text
// in two parts around the value of "lastSeen", and the key the printers are
// sorted by (the lower-cased name).
struct SummaryView {
  std::string head;  // the text up to the value of "lastSeen"
  std::string tail;  // the text after it
  std::string sortKey;
  std::string status;
  // Read when an answer is written; none: the text is whole in head.
  std::shared_ptr<const LastSeen> lastSeen;
  // The typed summary, for views made from one.
  std::shared_ptr<const PrinterSummary> summary;
  Value untyped;  // the summary of a view made from a map

  std::int64_t seen() const { return lastSeen ? lastSeen->load(std::memory_order_relaxed) : 0; }
  // The JSON text as it reads now.
  void appendText(std::string& out) const;
  std::string text() const;
  std::size_t sizeHint() const { return head.size() + tail.size() + 20; }
  // The summary as a map, as it reads now.
  Value value() const;
};

// The view of a typed summary whose "lastSeen" is read from lastSeen.
std::shared_ptr<const SummaryView> makeSummaryView(PrinterSummary s,
                                                   std::shared_ptr<const LastSeen> lastSeen);
// The view of a summary given as a map (whatever its members).
std::shared_ptr<const SummaryView> makeSummaryView(Value summary);

}  // namespace pelvu

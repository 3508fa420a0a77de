/*
 * Turns a printer's typed fields into JSON and cuts that text around the value of "lastSeen", so
 * writing an answer only joins head, the current time and tail. Views built from a map have no
 * such cut and keep their whole text in head. Once a view is handed out as const, only the time
 * behind its lastSeen pointer moves.
 */
#include "watch/printer_summary.h"

#include <string_view>

#include "core/text.h"

namespace pelvu {

Value summaryJson(const PrinterSummary& s, std::int64_t lastSeen) {
  Value colors = Value::array();
  for (const auto& c : s.colors) colors.push_back(c);
  Value filaments = Value::array();
  for (const auto& f : s.filaments) {
    filaments.push_back(
        Value{{"colorHex", f.colorHex}, {"material", f.material}, {"grams", f.grams}});
  }
  Value v{{"name", s.name},
          {"kind", s.kind},
          {"ip", s.ip},
          {"status", s.status},
          {"progress", s.progress},
          {"file", s.file},
          {"grams", s.grams},
          {"usedGrams", s.usedGrams},
          {"colors", std::move(colors)},
          {"filaments", std::move(filaments)},
          {"remainingMinutes", s.remainingMinutes},
          {"lastSeen", lastSeen}};
  if (!s.problem.empty()) v["problem"] = s.problem;
  if (!s.trust.empty()) v["trust"] = s.trust;
  if (s.serial) v["serial"] = *s.serial;
  return v;
}

void SummaryView::appendText(std::string& out) const {
  out += head;
  if (!lastSeen) return;
  out += std::to_string(seen());
  out += tail;
}

std::string SummaryView::text() const {
  std::string out;
  out.reserve(sizeHint());
  appendText(out);
  return out;
}

Value SummaryView::value() const {
  if (summary) return summaryJson(*summary, seen());
  return untyped;
}

std::shared_ptr<const SummaryView> makeSummaryView(PrinterSummary s,
                                                   std::shared_ptr<const LastSeen> lastSeen) {
  auto view = std::make_shared<SummaryView>();
  view->sortKey = lowerText(s.name);
  view->status = s.status;
  std::string text = dumpJson(summaryJson(s, 0));
  // Members are written in name order and every text inside is a JSON
  // string with its quotes escaped, so the first unescaped occurrence is the
  // member itself.
  static constexpr std::string_view kSeen = "\"lastSeen\":0";
  const std::size_t at = text.find(kSeen);
  if (at != std::string::npos && lastSeen) {
    // The tail is copied before the resize cuts it off. The -1 drops the placeholder 0:
    // {"kind":"Bambu","lastSeen":0,"name":"A"} leaves a head ending in "lastSeen": and a tail
    // starting with ,"name":"A".
    view->tail = text.substr(at + kSeen.size());
    text.resize(at + kSeen.size() - 1);
    view->head = std::move(text);
    view->lastSeen = std::move(lastSeen);
  } else {
    // Without a time source the text stays whole and reads "lastSeen":0, matching what seen()
    // returns.
    view->head = std::move(text);
  }
  // Moved last, since the sort key, the status and the text are all read from s.
  view->summary = std::make_shared<const PrinterSummary>(std::move(s));
  return view;
}

std::shared_ptr<const SummaryView> makeSummaryView(Value summary) {
  auto view = std::make_shared<SummaryView>();
  std::string name = "<nil>";
  if (summary.is_object() && summary.contains("name")) {
    const Value& n = summary["name"];
    // A name that is no string sorts by its JSON text, so 12 sorts as "12".
    name = n.is_string() ? n.get<std::string>() : n.is_null() ? "<nil>" : dumpJson(n);
  }
  view->sortKey = lowerText(name);
  if (summary.is_object()) {
    auto it = summary.find("status");
    // Otherwise status stays empty, which PrinterCounts counts as connected.
    if (it != summary.end() && it->is_string()) view->status = it->get<std::string>();
  }
  // The text is made before the move empties summary.
  view->head = dumpJson(summary);
  view->untyped = std::move(summary);
  return view;
}

}  // namespace pelvu

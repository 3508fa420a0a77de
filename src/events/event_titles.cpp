// The titles of the event types, in Turkish and English.
#include <map>
#include <string>

#include "events/event_sink.h"

namespace pelvu {

namespace {

struct TitlePair {
  const char* tr;
  const char* en;
};

// Event type -> title prefix (Turkish, English); the printer name follows " — ".
const std::map<std::string, TitlePair, std::less<>>& titles() {
  static const std::map<std::string, TitlePair, std::less<>> t{
      {"print_finished", {"Baskı bitti", "Print finished"}},
      {"print_error", {"Baskı hata verdi", "Print failed"}},
      {"print_paused", {"Baskı duraklatıldı", "Print paused"}},
      {"filament_out", {"Filament bitti", "Filament ran out"}},
      {"hms", {"Yazıcı uyarısı", "Printer warning"}},
      {"spool_changed", {"Makara değişti", "Spool changed"}},
  };
  return t;
}

}  // namespace

std::string Event::Title(const std::string& lang) const {
  const auto& t = titles();
  auto it = t.find(type);
  if (it == t.end()) return printerName;
  std::string title = lang == "tr" ? it->second.tr : it->second.en;
  title += " — ";
  title += printerName;
  return title;
}

}  // namespace pelvu

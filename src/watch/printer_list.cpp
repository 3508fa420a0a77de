/*
 * Picks the printers to watch from the account's documents. Documents that pass the farm,
 * monitoring and network-type checks are grouped by identity, and score decides which one stands
 * for its group. The winner is then turned into a PrinterInfo, with filament values found through
 * its loaded spool, and the result is sorted by name. The lookup tables hold pointers into the
 * arguments, so they are valid only during the call.
 */
#include "watch/printer_list.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/text.h"

namespace pelvu {

namespace {

// The weights are distinct powers of two, so a higher one outranks all lower ones together: an
// address without a code (2) beats a code without an address (1).
int score(const Value& doc) {
  int s = 0;
  if (boolv(doc, "isMonitored")) s += 4;
  if (!str(doc, "ipAddress").empty()) s += 2;
  if (!str(doc, "accessCode").empty()) s += 1;
  return s;
}

// A missing, non-numeric, zero or negative value gives the fallback.
double positiveNum(const Value& doc, const char* key, double fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  auto [v, ok] = num(*it);
  return ok && v > 0 ? v : fallback;
}

}  // namespace

// Tries serial number, device id, address and document id in that order; the prefixes keep equal
// texts from different fields apart. Serial " AB12 " and "ab12" both give "sn:ab12". An address is
// joined with the network type, so two kinds at one address stay separate.
std::string identity(const Value& doc) {
  if (auto sn = lowerText(trimSpace(str(doc, "serialNumber"))); !sn.empty()) return "sn:" + sn;
  if (auto did = lowerText(trimSpace(str(doc, "deviceId"))); !did.empty()) return "did:" + did;
  if (auto ip = trimSpace(str(doc, "ipAddress")); !ip.empty()) {
    return "ip:" + ip + ":" + str(doc, "networkType");
  }
  return "id:" + str(doc, "id") + str(doc, "_id");
}

std::vector<PrinterInfo> BuildPrinterList(const std::vector<Value>& printers,
                                          const std::vector<Value>& filamentTypes,
                                          const std::vector<Value>& spools,
                                          const PrinterKinds& kinds) {
  std::unordered_map<std::string, const Value*> typeByID, spoolByID;
  for (const auto& t : filamentTypes) typeByID[str(t, "id")] = &t;
  for (const auto& s : spools) spoolByID[str(s, "id")] = &s;

  // One document per identity; the order of first appearance is irrelevant
  // because the result is sorted by name.
  std::map<std::string, const Value*> chosen;
  for (const auto& doc : printers) {
    if (!boolv(doc, "isInFarm") || !boolv(doc, "isMonitored")) continue;
    if (!kindOfNetwork(kinds, str(doc, "networkType"))) continue;
    auto [it, fresh] = chosen.emplace(identity(doc), &doc);
    if (fresh) continue;
    const int mine = score(doc), theirs = score(*it->second);
    // On equal scores the smaller id wins, so the choice does not hang on the order of the input
    // where ids differ.
    if (mine > theirs || (mine == theirs && str(doc, "id") < str(*it->second, "id"))) {
      it->second = &doc;
    }
  }

  std::vector<PrinterInfo> out;
  for (const auto& [key, docp] : chosen) {
    const Value& doc = *docp;
    PrinterInfo p;
    p.ip = trimSpace(str(doc, "ipAddress"));
    if (p.ip.empty()) continue;
    const PrinterKind* kind = kindOfNetwork(kinds, str(doc, "networkType"));
    // kind cannot be null here: the first loop admitted only documents whose network type is in
    // the same table.
    p.kind = kind->name;
    p.accessCode = trimSpace(str(doc, "accessCode"));
    p.serial = trimSpace(str(doc, "serialNumber"));
    if (kind->needsSerialAndCode && (p.accessCode.empty() || p.serial.empty())) continue;
    p.density = 1.24;
    p.diameter = 1.75;
    if (auto s = spoolByID.find(str(doc, "loadedSpoolId")); s != spoolByID.end()) {
      if (auto t = typeByID.find(str(*s->second, "filamentTypeId")); t != typeByID.end()) {
        p.density = positiveNum(*t->second, "density", 1.24);
        p.diameter = positiveNum(*t->second, "diameter", 1.75);
      }
    }
    p.name = trimSpace(str(doc, "customName"));
    if (p.name.empty()) p.name = trimSpace(str(doc, "brand") + " " + str(doc, "model"));
    p.id = str(doc, "id");
    if (p.id.empty()) p.id = str(doc, "_id");
    out.push_back(std::move(p));
  }
  // Stable, so printers whose lower-cased names are equal keep the map's order by identity.
  std::stable_sort(out.begin(), out.end(), [](const PrinterInfo& a, const PrinterInfo& b) {
    return lowerText(a.name) < lowerText(b.name);
  });
  return out;
}

}  // namespace pelvu

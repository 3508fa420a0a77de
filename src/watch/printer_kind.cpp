/*
 * Looks up kinds by linear search; the first match wins, and the pointer stays valid only while
 * the table is unchanged.
 */
#include "watch/printer_kind.h"

namespace pelvu {

const PrinterKind* findKind(const PrinterKinds& kinds, std::string_view name) {
  for (const auto& k : kinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const PrinterKind* kindOfNetwork(const PrinterKinds& kinds, std::string_view networkType) {
  for (const auto& k : kinds) {
    if (k.networkType == networkType) return &k;
  }
  return nullptr;
}

}  // namespace pelvu

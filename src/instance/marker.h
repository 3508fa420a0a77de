#pragma once

namespace pelvu {
// The value of the "X-Pelvu" header that the panel server requires on every
// POST; the panel page and a second instance send it.
inline constexpr const char* kPanelHeader = "X-Pelvu";
inline constexpr const char* kPanelMarker = "1";
}  // namespace pelvu

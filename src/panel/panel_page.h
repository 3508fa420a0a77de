// The panel page: one self-contained HTML document, embedded at build time
// from panel.html.
#pragma once

#include <string_view>

namespace pelvu {

std::string_view panelHTML();

}  // namespace pelvu

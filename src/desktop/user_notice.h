// A message the user must read when the program cannot run (its panel port
// is taken): a message box on Windows, standard error elsewhere. Blocks
// until the user has closed the box.
#pragma once

#include <string>

namespace pelvu {

void tellUser(const std::string& text);

}  // namespace pelvu

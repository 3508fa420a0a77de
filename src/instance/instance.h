// Single instance: a second start finds the first by its panel port and asks
// it to show its panel window.
#pragma once

#include <chrono>
#include <string>

namespace pelvu {

std::string panelURL(long long port);
// True when a TCP connection to 127.0.0.1:port opens within the time-out;
// the connection is closed at once and nothing is sent.
bool alreadyRunning(long long port, std::chrono::milliseconds timeout);
// POST /api/show with the marker header; true only for an answer with status
// 200. A network panel gets no request (false at once).
bool requestShow(long long port, bool networkPanel, std::chrono::milliseconds timeout);

}  // namespace pelvu

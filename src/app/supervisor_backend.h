// The panel's backend over the running program: the supervisor for the
// status, the account and the printer list; the settings record; the lanes
// for blocking work; the window and the end of the program as functions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/bounded_lane.h"
#include "core/settings.h"
#include "panel/panel_backend.h"

namespace pelvu {

class Supervisor;
class EventHub;

struct PanelWiring {
  Supervisor& supervisor;
  EventHub& hub;  // refused events are sent again through it
  Settings& settings;
  std::function<void(std::function<void()>)> account;  // account requests
  BoundedLane& hashing;
  BoundedLane& reload;
  std::function<void(const std::string& url)> show;
  std::function<void()> quit;
  // The page's icon (a PNG); empty: /favicon.png answers 404.
  std::string icon;
  // The totals behind /api/usage; none: that route answers 404.
  std::function<Value()> usage = {};
};

std::unique_ptr<PanelBackend> NewPanelBackend(PanelWiring wiring);

}  // namespace pelvu

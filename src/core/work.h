// Blocking work (an account request, a key derivation, a file write, the
// opening of a downloaded job archive) never runs on a loop thread. A room that has such work is
// handed a lane for it when it is built: a function that runs each job later
// on a thread meant for blocking. Rooms never see the pool behind a lane; the
// program decides which lane is which.
#pragma once

#include <functional>

namespace pelvu {

using Job = std::function<void()>;
using WorkLane = std::function<void(Job)>;

// The lanes the program hands out, one per kind of blocking work. Each may be
// the same pool or a pool of its own.
struct WorkLanes {
  WorkLane accounts;  // the event hub's account writes (live-job documents)
  WorkLane reloads;   // the supervisor's printer-list reload
  WorkLane monitors;  // printer monitors: job files, pin-file writes, closing clients
  WorkLane panel;     // the panel's blocking routes: sign-in, key derivation, settings writes

  // Every lane on the one given.
  static WorkLanes shared(const WorkLane& one) { return {one, one, one, one}; }
};

}  // namespace pelvu

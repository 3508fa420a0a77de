// Event detection: every report, merged into the stored state, compared with
// what the reports before it left.
#include "bambu/detect.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bambu/job.h"

namespace pelvu {
namespace {

// Health codes remembered at most.
constexpr std::size_t kHmsRemembered = 256;

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string hmsCode(std::uint32_t attr, std::uint32_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04X_%04X_%04X_%04X", attr >> 16, attr & 0xFFFFu, code >> 16,
                code & 0xFFFFu);
  return buf;
}

std::string trimZeros(const std::string& s) {
  const auto b = s.find_first_not_of('0');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of('0');
  return s.substr(b, e - b + 1);
}

bool isActive(const std::string& s) { return s == "RUNNING" || s == "PAUSE" || s == "PREPARE"; }
bool isEnded(const std::string& s) { return s == "FINISH" || s == "FAILED" || s == "IDLE"; }

}  // namespace

BambuRaised bambuDetect(const PrinterInfo& printer, const BambuState& st,
                        const std::optional<SliceInfo>& held, BambuPrevious&& previous,
                        SysTime now) {
  BambuRaised out;
  out.next = std::move(previous);
  BambuPrevious& prev = out.next;
  const bool wasBaselined = prev.baselined;
  prev.baselined = true;

  const std::string& state = st.gcodeState;
  const std::string& name = st.name;
  const std::string& rawTaskId = st.taskId;
  const std::string& gcodeFile = st.gcodeFile;
  const std::string key = printer.Key();
  const std::string jobKey =
      name.empty() && gcodeFile.empty() ? "" : rawTaskId + "|" + name + "|" + gcodeFile;

  // What tells one print from another in the event keys. A job with a real
  // task id (sent from the cloud) is that id. A job started over the LAN has
  // task id "0": two prints of one file differ only by when they started.
  // The printer's own start time ("gcode_start_time") is used when it
  // reports one; it stays the same across reconnections and restarts.
  // Otherwise the monitor's own mark: the time it saw the print start, or
  // first saw it running. A start is an active state after an ended one that
  // is a new print by the printer's figures (PREPARE, or a progress below the
  // one the last print ended at), so a stale RUNNING sent again after a
  // reconnection is no new print. A reconnection keeps the mark (the merged
  // state and the last state stay); a restart mid-print makes a new one,
  // under which that print still ends only once.
  const bool realTask = !rawTaskId.empty() && rawTaskId != "0";
  const bool active = isActive(state);
  const bool ended = isEnded(prev.gcodeState);
  const std::int64_t percent = st.percent;
  if (active && (prev.printMark.empty() || prev.markJob != jobKey ||
                 (ended && (state == "PREPARE" || percent < prev.endPercent)))) {
    prev.printMark = std::to_string(unixSeconds(now));
    prev.markJob = jobKey;
    // A new print, also of the same file: its layers and trays start afresh.
    prev.track = JobTrack{};
    prev.lastLive = SysTime{};
  }
  if (isEnded(state) && !ended) prev.endPercent = percent;
  const std::string& started = st.startTime;
  const std::string mark = !started.empty() && started != "0" ? started : prev.printMark;
  const std::string taskId = realTask ? rawTaskId : name + "|" + mark;

  auto raise = [&](std::string type, std::string body, std::string slot, Value job,
                   std::string dedup) {
    Event e;
    e.type = std::move(type);
    e.printerId = printer.id;
    e.printerName = printer.name;
    e.body = std::move(body);
    e.slot = std::move(slot);
    e.job = std::move(job);
    e.dedupKey = std::move(dedup);
    out.events.push_back(std::move(e));
  };

  // A new job: forget the old totals and fetch the new job's.
  const std::optional<SliceInfo> none;
  const std::optional<SliceInfo>* slice = &held;
  if (!jobKey.empty() && jobKey != prev.jobKey && (active || state == "FINISH")) {
    prev.jobKey = jobKey;
    slice = &none;
    prev.track = JobTrack{};
    prev.lastLive = SysTime{};
    out.newJob = SliceRequest{printer, name, gcodeFile, rawTaskId, jobKey};
  }
  auto job = [&] { return jobRecord(st, *slice, prev.track); };

  // The layer and the trays of the job under way.
  std::vector<std::string> tookOver;
  const std::int64_t layerBefore = prev.track.layer;
  if (*slice && (state == "RUNNING" || state == "PAUSE")) {
    tookOver = trackJob(prev.track, st, **slice);
  }
  // The used grams while printing: a new layer writes the live job, at most
  // once a minute.
  if (*slice && (*slice)->layers && state == "RUNNING" &&
      (prev.track.layer != layerBefore || !tookOver.empty()) &&
      (prev.lastLive == SysTime{} || now - prev.lastLive >= std::chrono::seconds(60))) {
    prev.lastLive = now;
    out.liveJobs.push_back(job());
  }

  // State changes.
  const std::string& was = prev.gcodeState;
  if (!was.empty() && was != state && !state.empty()) {
    if (state == "FINISH" && (was == "RUNNING" || was == "PAUSE")) {
      Value record = job();
      const double used = numOr0(record["usedGrams"]);
      std::string body = name;
      if (used > 0) {
        char grams[64];
        std::snprintf(grams, sizeof grams, "%.0f", used);
        body = name + " · " + grams + " g";
      }
      out.liveJobs.push_back(record);
      raise("print_finished", body, "", std::move(record), key + "|finish|" + taskId);
    } else if (state == "FAILED") {
      // A failed or cancelled print: the grams it used so far. A job the
      // monitor never saw begin has no totals of its own (the ones held
      // belong to the job before).
      Value record = jobKey == prev.jobKey ? job() : jobRecord(st, std::nullopt);
      out.liveJobs.push_back(record);
      raise("print_error", name, "", std::move(record), key + "|failed|" + taskId);
    } else if (state == "PAUSE" && was == "RUNNING") {
      raise("print_paused", name, "", nullptr,
            key + "|pause|" + taskId + "|" + std::to_string(unixSeconds(now) / 300));
    }
  }
  if (!state.empty()) prev.gcodeState = state;

  // Filament run-out: no baseline, the hub keeps one per task.
  if (st.stage == 6 && (state == "RUNNING" || state == "PAUSE")) {
    raise("filament_out", name, "", nullptr, key + "|runout|" + taskId);
  }

  // Health-management warnings.
  for (const HmsEntry& entry : st.hms) {
    if (entry.attr == 0 && entry.code == 0) continue;
    const std::string hc = hmsCode(entry.attr, entry.code);
    if (prev.hmsSeen.size() >= kHmsRemembered && !prev.hmsSeen.count(hc)) prev.hmsSeen.clear();
    if (!wasBaselined) {
      prev.hmsSeen.insert(hc);
      continue;
    }
    const std::uint32_t severity = entry.code >> 16;
    if ((severity == 1 || severity == 2) && !prev.hmsSeen.count(hc) &&
        hc != "0500_0500_0001_0007") {
      raise("hms", "HMS " + hc, "", nullptr, key + "|hms|" + hc + "|" + taskId);
      prev.hmsSeen.insert(hc);
    }
  }

  // Newly filled AMS trays whose spool carries no identifier.
  const AmsState& ams = st.ams;
  if (st.amsInReport && ams.present) {
    auto slots = existSlots(ams);
    if (!slots.empty() && prev.slots) {
      std::set<std::string> tagged;
      for (const AmsUnit& unit : ams.units) {
        const std::int64_t u = unit.id;
        for (const AmsTray& tray : unit.trays) {
          const std::int64_t t = tray.id;
          if (u < -kIdLimit || u > kIdLimit || t < -kIdLimit || t > kIdLimit) continue;
          if (!trimZeros(tray.uuid).empty()) tagged.insert(SlotID(u, t));
        }
      }
      for (const auto& [slot, filled] : slots) {
        auto was = prev.slots->find(slot);
        // A backup tray taking over is the AMS's own refill, no spool change.
        const bool refill = std::find(tookOver.begin(), tookOver.end(), slot) != tookOver.end();
        if (filled && was != prev.slots->end() && !was->second && !tagged.count(slot) && !refill) {
          raise("spool_changed",
                printer.name + " · " + slotLabel(slot, ams) +
                    ": hangi makarayı taktın? Uygulamada seç.",
                slot, nullptr, key + "|slot|" + slot + "|" + std::to_string(unixSeconds(now) / 60));
        }
      }
    }
    if (!slots.empty()) prev.slots = std::move(slots);
  }

  return out;
}

}  // namespace pelvu

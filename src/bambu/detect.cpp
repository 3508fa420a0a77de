// Event detection: every report is merged into the stored state and compared
// with what the monitor saw before.
#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "bambu/bambu_monitor.h"
#include "bambu/job.h"
#include "bambu/report.h"
#include "core/text.h"
#include "events/event_sink.h"

namespace pelvu {
namespace {

// Bounds of what one printer can make the monitor keep: members of any one
// object of the merged state (the printer's own report has about a hundred)
// and health codes remembered.
constexpr std::size_t kStateMembers = 512;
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

}  // namespace

void BambuMonitor::handle(Value print) {
  // A report that carries no health or AMS members leaves both as they were
  // after the last report, whose warnings and trays were compared then.
  const bool hmsInReport = print.contains("hms");
  const bool amsInReport = print.contains("ams");
  std::vector<Event> events;
  std::optional<SliceRequest> fetch;
  std::string printerID, printerName;
  {
    std::lock_guard lock(mu_);
    const bool wasBaselined = baselined_;
    baselined_ = true;
    const SysTime now = ctx_.clock->now();
    lastSeen_ = now;
    seen_->store(unixSeconds(now), std::memory_order_relaxed);
    reported_ = true;
    // Texts capped where they come in: they end up in event bodies, keys,
    // the seen file and the log.
    capValue(print, kPrinterTextLimit, kStateMembers);
    deepMerge(state_, std::move(print), kStateMembers);

    const std::string state = gcodeState(state_);
    const std::string name = str(state_, "subtask_name");
    const std::string rawTaskId = str(state_, "task_id");
    const std::string gcodeFile = str(state_, "gcode_file");
    const std::string key = p_.Key();
    const std::string jobKey =
        name.empty() && gcodeFile.empty() ? "" : rawTaskId + "|" + name + "|" + gcodeFile;

    // What tells one print from another in the event keys. A job with a
    // real task id (sent from the cloud) is that id. A job started over the
    // LAN has task id "0": two prints of one file differ only by when they
    // started. The printer's own start time ("gcode_start_time") is used when
    // it reports one; it stays the same across reconnections and restarts.
    // Otherwise the monitor's own mark: the time it saw the print start, or
    // first saw it running. A start is an active state after an ended one
    // that is a new print by the printer's figures (PREPARE, or a progress
    // below the one the last print ended at), so a stale RUNNING sent again
    // after a reconnection is no new print. A reconnection keeps the mark (the
    // merged state and the last state stay); a restart mid-print makes a new
    // one, under which that print still ends only once.
    const bool realTask = !rawTaskId.empty() && rawTaskId != "0";
    const bool active = state == "RUNNING" || state == "PAUSE" || state == "PREPARE";
    const bool ended = prevGState_ == "FINISH" || prevGState_ == "FAILED" || prevGState_ == "IDLE";
    const std::int64_t percent = numInt(member(state_, "mc_percent"));
    if (active && (printMark_.empty() || markJob_ != jobKey ||
                   (ended && (state == "PREPARE" || percent < endPercent_)))) {
      printMark_ = std::to_string(unixSeconds(now));
      markJob_ = jobKey;
      // A new print, also of the same file: its layers and trays start afresh.
      track_ = JobTrack{};
      lastLive_ = SysTime{};
    }
    if ((state == "FINISH" || state == "FAILED" || state == "IDLE") && !ended)
      endPercent_ = percent;
    const std::string started = str(state_, "gcode_start_time");
    const std::string mark = !started.empty() && started != "0" ? started : printMark_;
    const std::string taskId = realTask ? rawTaskId : name + "|" + mark;
    printerID = p_.ID;
    printerName = p_.Name;

    auto raise = [&](std::string type, std::string body, std::string slot, Value job,
                     std::string dedup) {
      Event e;
      e.Type = std::move(type);
      e.Body = std::move(body);
      e.Slot = std::move(slot);
      e.Job = std::move(job);
      e.DedupKey = std::move(dedup);
      events.push_back(std::move(e));
    };

    // A new job: forget the old totals and fetch the new job's.
    if (!jobKey.empty() && jobKey != jobKey_ &&
        (state == "RUNNING" || state == "PAUSE" || state == "PREPARE" || state == "FINISH")) {
      jobKey_ = jobKey;
      slice_.reset();
      track_ = JobTrack{};
      lastLive_ = SysTime{};
      jobFileProblem_.clear();
      fetch = SliceRequest{p_, name, gcodeFile, rawTaskId, jobKey};
    }

    // The layer and the trays of the job under way.
    std::vector<std::string> tookOver;
    const std::int64_t layerBefore = track_.layer;
    if (slice_ && (state == "RUNNING" || state == "PAUSE")) {
      tookOver = trackJob(track_, state_, *slice_);
    }
    // The used grams while printing: a new layer writes the live job, at
    // most once a minute.
    if (ctx_.hub && slice_ && slice_->Layers && state == "RUNNING" &&
        (track_.layer != layerBefore || !tookOver.empty()) &&
        (lastLive_ == SysTime{} || now - lastLive_ >= std::chrono::seconds(60))) {
      lastLive_ = now;
      ctx_.hub->UpdateLiveJob(p_.ID, jobLocked());
    }

    // State changes.
    if (!prevGState_.empty() && prevGState_ != state && !state.empty()) {
      if (state == "FINISH" && (prevGState_ == "RUNNING" || prevGState_ == "PAUSE")) {
        Value job = jobLocked();
        const double used = numOr0(job["usedGrams"]);
        std::string body = name;
        if (used > 0) {
          char grams[64];
          std::snprintf(grams, sizeof grams, "%.0f", used);
          body = name + " · " + grams + " g";
        }
        raise("print_finished", body, "", job, key + "|finish|" + taskId);
        if (ctx_.hub) ctx_.hub->UpdateLiveJob(p_.ID, job);
      } else if (state == "FAILED") {
        // A failed or cancelled print: the grams it used so far. A job the
        // monitor never saw begin has no totals of its own (the ones held
        // belong to the job before).
        Value job = jobKey == jobKey_ ? jobLocked() : jobRecord(state_, std::nullopt);
        raise("print_error", name, "", job, key + "|failed|" + taskId);
        if (ctx_.hub) ctx_.hub->UpdateLiveJob(p_.ID, job);
      } else if (state == "PAUSE" && prevGState_ == "RUNNING") {
        raise("print_paused", name, "", nullptr,
              key + "|pause|" + taskId + "|" + std::to_string(unixSeconds(now) / 300));
      }
    }
    if (!state.empty()) prevGState_ = state;

    // Filament run-out: no baseline, the hub keeps one per task.
    if (numInt(member(state_, "stg_cur")) == 6 && (state == "RUNNING" || state == "PAUSE")) {
      raise("filament_out", name, "", nullptr, key + "|runout|" + taskId);
    }

    // Health-management warnings.
    const Value& hms = member(state_, "hms");
    if (hmsInReport && hms.is_array()) {
      for (const auto& entry : hms) {
        const auto attr = static_cast<std::uint32_t>(numInt(member(entry, "attr")));
        const auto code = static_cast<std::uint32_t>(numInt(member(entry, "code")));
        if (attr == 0 && code == 0) continue;
        const std::string hc = hmsCode(attr, code);
        if (hmsSeen_.size() >= kHmsRemembered && !hmsSeen_.count(hc)) hmsSeen_.clear();
        if (!wasBaselined) {
          hmsSeen_.insert(hc);
          continue;
        }
        const std::uint32_t severity = code >> 16;
        if ((severity == 1 || severity == 2) && !hmsSeen_.count(hc) &&
            hc != "0500_0500_0001_0007") {
          raise("hms", "HMS " + hc, "", nullptr, key + "|hms|" + hc + "|" + taskId);
          hmsSeen_.insert(hc);
        }
      }
    }

    // Newly filled AMS trays whose spool carries no identifier.
    const Value& ams = member(state_, "ams");
    if (amsInReport && ams.is_object()) {
      auto slots = existSlots(ams);
      if (!slots.empty() && prevSlots_) {
        std::set<std::string> tagged;
        const Value& units = member(ams, "ams");
        if (units.is_array()) {
          for (const auto& unit : units) {
            const std::int64_t u = numInt(member(unit, "id"));
            const Value& trays = member(unit, "tray");
            if (!trays.is_array()) continue;
            for (const auto& tray : trays) {
              const std::int64_t t = numInt(member(tray, "id"));
              if (u < -kIdLimit || u > kIdLimit || t < -kIdLimit || t > kIdLimit) continue;
              if (!trimZeros(str(tray, "tray_uuid")).empty()) {
                tagged.insert(SlotID(u, t));
              }
            }
          }
        }
        for (const auto& [slot, filled] : slots) {
          auto prev = prevSlots_->find(slot);
          // A backup tray taking over is the AMS's own refill, no spool change.
          const bool refill = std::find(tookOver.begin(), tookOver.end(), slot) != tookOver.end();
          if (filled && prev != prevSlots_->end() && !prev->second && !tagged.count(slot) &&
              !refill) {
            raise(
                "spool_changed",
                p_.Name + " · " + slotLabel(slot, ams) + ": hangi makarayı taktın? Uygulamada seç.",
                slot, nullptr, key + "|slot|" + slot + "|" + std::to_string(unixSeconds(now) / 60));
          }
        }
      }
      if (!slots.empty()) prevSlots_ = std::move(slots);
    }
  }

  if (fetch) requestFetch(std::move(*fetch));
  if (ctx_.hub && !events.empty()) {
    for (auto& e : events) {
      e.PrinterID = printerID;
      e.PrinterName = printerName;
      ctx_.hub->Emit(std::move(e));
    }
    ctx_.changed();  // the status answer lists the events
  }
  pushall(false);
}

}  // namespace pelvu

/*
 * Turns the state held for a printer into job records, summaries and events. Record and summary
 * both take their weight from crealityUsedGrams and split it over the file's filaments.
 * crealityDetect compares the current fields with the codes its previous call stored in the model,
 * so it has to see the states in the order they arrive. It also keeps the print mark, pause count
 * and last length there, and only collects what happened; crealityRaise passes that on to the
 * sink.
 */
#include "creality/creality_job.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/numbers.h"
#include "core/text.h"
#include "events/event_sink.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

// State codes: 1 printing, 2 finished, 4 stopped (cancelled), 5 paused.
constexpr std::int64_t kPrinting = 1, kFinished = 2, kStopped = 4, kPaused = 5;

// A code outside the four known ones reads as "idle".
const char* statusWord(std::int64_t code) {
  switch (code) {
    case kPrinting:
      return "printing";
    case kFinished:
      return "finished";
    case kStopped:
      return "failed";
    case kPaused:
      return "paused";
    default:
      return "idle";
  }
}

// Null unless the file lists at least two filaments; callers then treat the print as one unnamed
// filament. The pointer refers into the model and lasts only as long as that map entry.
const std::vector<CrealityFileFilament>* fileFilamentsOf(const CrealityModel& m) {
  auto it = m.st.fileFilaments.find(std::string(baseName(m.st.fields.printFileName)));
  return it == m.st.fileFilaments.end() || it->second.size() < 2 ? nullptr : &it->second;
}

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Tries the live length, then the fallbacks in turn. The tests are written as !(mm > 0) so that a
// NaN falls through like a zero.
double crealityUsedGrams(const CrealityModel& m) {
  const CrealityFields& s = m.st.fields;
  double mm = s.usedMaterialLength;
  // A stopped print whose length the printer reset: the last length seen.
  if (!(mm > 0) && s.state == kStopped) mm = m.jobMM;
  // A completed print without a live length takes it from the history, which is looked up by the
  // full path, not the base name.
  if (!(mm > 0) && s.printProgress >= 100) {
    auto it = m.st.historyMM.find(s.printFileName);
    mm = it == m.st.historyMM.end() ? 0 : it->second;
  }
  if (!(mm > 0)) return 0;
  const double g = mmToGrams(mm, m.p.density, m.p.diameter);
  // A density or diameter that gives no usable weight ends as 0, so callers never get a NaN, an
  // infinity or a negative value.
  return std::isfinite(g) && g > 0 ? g : 0.0;
}

JobRecord crealityJobRecord(const CrealityModel& m) {
  const CrealityFields& s = m.st.fields;
  JobRecord r;
  r.name = std::string(baseName(s.printFileName));
  r.status = statusWord(s.state);
  r.progress = s.printProgress;
  const double used = roundDecimals(crealityUsedGrams(m), 2);
  r.usedGrams = used;
  auto est = m.st.estimateG.find(r.name);
  r.estimatedGrams = est == m.st.estimateG.end() ? 0.0 : est->second;
  r.printSeconds = s.printJobTime;
  if (const auto* list = fileFilamentsOf(m)) {
    double sum = 0;
    for (const auto& f : *list) sum += f.grams;
    // The sum over the file's filaments replaces the estimate found by name, so the total agrees
    // with its parts.
    r.estimatedGrams = sum;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const CrealityFileFilament& f = (*list)[i];
      JobFilament e;
      e.index = static_cast<std::int64_t>(i) + 1;
      e.material = f.material;
      e.colorHex = f.colorHex;
      e.estimatedGrams = f.grams;
      // Used weight is divided in proportion to the file's estimates: 15 g used with estimates of
      // 10 and 20 g gives 5 and 10 g. When the estimates add up to 0 it is split evenly, which
      // also avoids dividing by zero.
      const double share =
          sum > 0 ? used * f.grams / sum : used / static_cast<double>(list->size());
      e.grams = roundDecimals(share, 2);
      // Kept unrounded, unlike grams: 10 g over three equal filaments would otherwise add up to
      // 9.99.
      e.usedGrams = share;
      e.slot = f.slot;
      r.filaments.push_back(std::move(e));
    }
  } else if (used > 0) {
    JobFilament e;
    e.index = 1;
    e.grams = used;
    e.usedGrams = used;
    e.slot = "main";
    r.filaments.push_back(std::move(e));
  }
  return r;
}

Value crealityJob(const CrealityModel& m) { return crealityJobRecord(m).toJson(); }

PrinterSummary crealityPrinterSummary(const CrealityModel& m) {
  const CrealityFields& s = m.st.fields;
  PrinterSummary out;
  out.name = m.p.name;
  out.kind = kCrealityLabel;
  out.ip = m.p.ip;
  // Only the status and the remaining time reflect a lost connection; progress, file and grams
  // keep their last known values.
  out.status = m.connected ? statusWord(s.state) : "offline";
  out.progress = s.printProgress;
  out.file = std::string(baseName(s.printFileName));
  out.grams = roundDecimals(crealityUsedGrams(m), 1);
  out.usedGrams = out.grams;
  if (fileFilamentsOf(m) != nullptr) {
    // Goes through the job record so that the split between filaments is the same in both places.
    for (const JobFilament& f : crealityJobRecord(m).filaments) {
      out.colors.push_back(f.colorHex.value_or(""));
      out.filaments.push_back(
          {f.colorHex.value_or(""), f.material.value_or(""), roundDecimals(f.usedGrams, 1)});
    }
  } else if (out.grams > 0) {
    out.filaments.push_back({"", "", out.grams});
  }
  out.remainingMinutes = out.status == "printing" || out.status == "paused"
                             ? clampedInt(s.printLeftTime / 60)
                             : std::int64_t{0};
  return out;
}

std::int64_t crealityLastSeen(const CrealityModel& m) {
  // A default SysTime means the printer was never seen, reported as 0.
  return m.lastSeen == SysTime{} ? std::int64_t{0} : unixSeconds(m.lastSeen);
}

Value crealitySummary(const CrealityModel& m) {
  return summaryJson(crealityPrinterSummary(m), crealityLastSeen(m));
}

// The first call has no previous codes, so it raises no event and only sets the starting point,
// though it may already produce a live job. Later calls raise events on changes. The model is
// modified, so calling twice with the same state is not the same as calling once.
CrealityRaised crealityDetect(CrealityModel& m, SysTime now, std::chrono::nanoseconds liveEvery) {
  CrealityRaised out;
  const CrealityFields& cur = m.st.fields;
  const std::int64_t code = cur.state;
  const bool havePrev = m.prev.has_value();
  const CrealityCodes prev = havePrev ? *m.prev : CrealityCodes{};
  const std::int64_t material = cur.materialStatus;
  const std::int64_t err = cur.errCode;
  const std::int64_t prevCode = prev.state;
  // A print under way, printing or paused.
  const bool wasInJob = havePrev && (prevCode == kPrinting || prevCode == kPaused);
  const std::string key = m.p.Key();
  const std::string& path = cur.printFileName;
  const std::string name(baseName(path));

  auto event = [&](const char* type, std::string body) {
    Event e;
    e.type = type;
    e.printerId = m.p.id;
    e.printerName = m.p.name;
    e.body = std::move(body);
    return e;
  };

  // What tells one print from another in the event keys: the file alone
  // does not (a farm prints one file again and again), nor does its length.
  // The printer's job time does: a new print of the same file starts it again
  // from zero, while a state sent once more after a reconnection carries the
  // time it had. The monitor marks a print with the time it saw it start (a
  // job time gone back, or another file) or first saw it printing; a
  // reconnection keeps the mark, and a restart mid-print makes a new one,
  // under which that print still ends only once.
  // A print that ended (finished or stopped) and starts again is a new one.
  if (code == kPrinting || code == kPaused) {
    const std::int64_t jobTime = cur.printJobTime;
    const bool restarted = havePrev && code == kPrinting && prevCode == kStopped;
    // The stored job time is from the last call in a print. If it was 3600 and is now 5, the same
    // file has started again and gets a new mark.
    if (m.printMark.empty() || m.markFile != path || jobTime < m.markJobTime || restarted) {
      m.printMark = std::to_string(unixSeconds(now));
      m.markFile = path;
      // A length left from the earlier print would otherwise be charged to this one if it is
      // stopped before reporting its own.
      m.jobMM = 0;
      m.pauses = 0;
    }
    m.markJobTime = jobTime;
    const double mm = cur.usedMaterialLength;
    // Only positive lengths are stored, so a reset to 0 does not erase the value crealityUsedGrams
    // needs after a stop.
    if (mm > 0) m.jobMM = mm;
  }

  if (wasInJob && code == kPaused && prevCode == kPrinting) {
    // The number goes into the key, so a second pause of one print is an event of its own.
    ++m.pauses;
    Event e = event("print_paused", name);
    e.dedupKey = fmt::format("{}|pause|{}|{}|{}", key, path, m.printMark, m.pauses);
    out.events.push_back(std::move(e));
  }
  if (wasInJob && code == kStopped) {
    Value job = crealityJob(m);
    Event e = event("print_error", fmt::format("Baskı durduruldu — {}", name));
    e.job = job;
    e.dedupKey = fmt::format("{}|stopped|{}|{}", key, path, m.printMark);
    out.events.push_back(std::move(e));
    out.liveJobs.push_back(std::move(job));
  }

  if (wasInJob && code == kFinished) {
    Value job = crealityJob(m);
    double grams = job["usedGrams"].get<double>();
    // The estimate stands in only for the text of the event; the attached job keeps its used
    // weight of 0.
    if (grams == 0) grams = job["estimatedGrams"].get<double>();
    Event e = event("print_finished", grams > 0 ? fmt::format("{} · {:.0f} g", name, grams) : name);
    e.job = job;
    e.dedupKey = fmt::format("{}|finish|{}|{}", key, path, m.printMark);
    out.events.push_back(std::move(e));
    out.liveJobs.push_back(std::move(job));
  }

  if (havePrev) {
    const std::int64_t prevMaterial = prev.materialStatus;
    const std::int64_t secs = unixSeconds(now);
    if (code == 1 && material == 1 && prevMaterial == 0) {
      Event e = event("filament_out", name);
      // Whole division makes ten-minute windows: repeats inside one share a key, while seconds
      // 1199 and 1200 fall into windows 1 and 2.
      e.dedupKey = fmt::format("{}|runout|{}|{}", key, path, secs / 600);
      out.events.push_back(std::move(e));
    }
    if (material == 0 && prevMaterial == 1) {
      Event e = event("spool_changed", m.p.name + ": hangi makarayı taktın? Uygulamada seç.");
      e.slot = "main";
      // The same idea with one-minute windows, and without the file, since a spool can be changed
      // outside a print.
      e.dedupKey = fmt::format("{}|swap|{}", key, secs / 60);
      out.events.push_back(std::move(e));
    }
    const std::int64_t prevErr = prev.errCode;
    // A code that stays set raises one event, and a return to 0 raises none. If it clears and
    // comes back in the same print, the event is raised again under the same key.
    if (err != 0 && err != prevErr) {
      Event e = event("print_error", fmt::format("Hata kodu {}", err));
      e.dedupKey = fmt::format("{}|err|{}|{}|{}", key, err, path, m.printMark);
      out.events.push_back(std::move(e));
    }
  }

  // A default lastLive sends the first live job at once; after that more than liveEvery must pass.
  // Paused prints send none here.
  if (code == 1 && (m.lastLive == SysTime{} || now - m.lastLive > liveEvery)) {
    m.lastLive = now;
    out.liveJobs.push_back(crealityJob(m));
  }

  // Stored even when nothing was raised, so the next call compares with this state and not an
  // older one.
  m.prev = CrealityCodes{code, material, err};
  return out;
}

// Takes raised by value because the events are moved out of it. Events go to the sink before the
// live jobs.
void crealityRaise(EventSink& hub, const std::string& printerID, CrealityRaised raised) {
  for (auto& e : raised.events) hub.Emit(std::move(e));
  for (const auto& job : raised.liveJobs) hub.UpdateLiveJob(printerID, job);
}

}  // namespace pelvu

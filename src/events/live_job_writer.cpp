/*
 * Writes live-job documents one at a time per printer. offer claims the printer's inFlight entry
 * and tells the caller to start drain, which repeats write until nothing newer waits. A failure
 * worth another try goes into retries, and due hands it back to be offered again. These maps share
 * mu, which is not held during the write itself.
 */
#include "events/live_job_writer.h"

#include <algorithm>
#include <cstdint>

#include "cloud/account_errors.h"
#include "core/log.h"

namespace pelvu {

bool LiveJobWriter::offer(const std::string& printerID, const std::string& uid, Value doc) {
  std::lock_guard<std::mutex> lk(mu);
  if (closed) return false;
  retries.erase(printerID);  // a newer document replaces the one waiting to be retried
  auto [it, fresh] = inFlight.try_emplace(printerID);
  if (!fresh) {
    it->second.next = Doc{uid, std::move(doc)};  // the newest wins
    return false;
  }
  return true;
}

void LiveJobWriter::drain(const std::string& printerID, std::string uid, Value value) {
  Doc doc{std::move(uid), std::move(value)};
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) {
      inFlight.erase(printerID);
      return;
    }
    ++running;
  }
  for (;;) {
    const bool ok = write(printerID, doc);
    std::unique_lock<std::mutex> lk(mu);
    auto it = inFlight.find(printerID);
    if (ok) failures.erase(printerID);
    // Looking for a newer document and erasing the entry happen under one lock, so a concurrent
    // offer either leaves its document here in time or starts a new task.
    if (closed || it == inFlight.end() || !it->second.next) {
      if (it != inFlight.end()) inFlight.erase(it);
      bool scheduled = false;
      if (!ok && !closed) {
        const int n = ++failures[printerID];
        // With a base of 5 s and 6 attempts, the first failure waits 5 s, the second 10 s, the
        // sixth 160 s; from the seventh on the wait is publishRetryCap.
        const auto wait = n <= timings.publishAttempts
                              ? Steady::duration(timings.publishBackoffBase *
                                                 (std::int64_t{1} << std::min(n - 1, 30)))
                              : Steady::duration(timings.publishRetryCap);
        retries[printerID] = Retry{std::move(doc), Steady::now() + wait};
        scheduled = true;
      }
      --running;
      cv.notify_all();
      lk.unlock();
      if (scheduled && onRetry) onRetry();
      return;
    }
    doc = std::move(*it->second.next);
    it->second.next.reset();
  }
}

bool LiveJobWriter::write(const std::string& printerID, const Doc& d) {
  // Signed out, or another account signed in, since the write was offered:
  // its account is not there to write to.
  if (d.uid.empty() || session.Uid() != d.uid) {
    logf("liveJobs yazılmadı: yazıcı {} için istenen hesap artık açık değil", printerID);
    // Reported as success, so drain schedules no retry and clears the failure count.
    return true;
  }
  Result<void> st = documents.SetDocument({"users", d.uid, "liveJobs", printerID}, d.doc);
  if (!st) logf("liveJobs yazılamadı: {}", accountErrorText(st.error()));
  // A document refused for good would be refused again: the next one of the
  // printer replaces it.
  return st.ok() || st.error().code == ErrorCode::Refused;
}

std::vector<LiveJobWriter::Due> LiveJobWriter::due(Steady::time_point& next) {
  std::lock_guard<std::mutex> lk(mu);
  std::vector<Due> out;
  next = Steady::time_point::max();
  const auto now = Steady::now();
  for (auto it = retries.begin(); it != retries.end();) {
    if (it->second.due <= now) {
      out.push_back(Due{it->first, std::move(it->second.doc.uid), std::move(it->second.doc.doc)});
      // Only the retry is removed; failures keeps its count, so another failure continues the
      // backoff instead of restarting it.
      it = retries.erase(it);
    } else {
      next = std::min(next, it->second.due);
      ++it;
    }
  }
  return out;
}

void LiveJobWriter::close() {
  std::unique_lock<std::mutex> lk(mu);
  closed = true;
  // Waits only for drains already counted in running; one that starts later sees closed and
  // returns before it uses the session or documents.
  cv.wait(lk, [this] { return running == 0; });
}

}  // namespace pelvu

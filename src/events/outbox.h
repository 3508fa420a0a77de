// The outbox: events accepted by the hub and not yet stored by the account,
// kept in "outbox.jsonl" in the data folder so that neither an outage nor the
// end of the program loses them.
//
// The file is an append-only journal, one JSON object per line: "add" lines
// carry an event, "done" lines name an event the account has stored (or the
// bounds dropped). An "add" is flushed to disk before it counts as kept; a
// "done" is not (losing one only means one more create, which the document id
// turns into "already there"). A line without its newline is a write cut off
// by a crash and is ignored; a line that does not read is skipped alone (the
// file as it was is kept in a ".damaged" copy beside it first). The journal
// is rewritten whole (temporary file and rename) when it is opened and when
// done lines outnumber the waiting events. An outbox file that is there and
// cannot be read is never rewritten: the journal then lives in
// "<name>.beside.jsonl" until a later start reads both and joins them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/docvalue.h"
#include "core/result.h"

namespace pelvu {

struct OutboxEvent {
  std::string id;   // document id in the account's events collection
  std::string uid;  // its account ("" when none was ever known here)
  std::string key;  // de-duplication key, "" when none
  SysTime accepted{};
  // The event's own fields: type, printerId, printerName, body, slot, job, created.
  std::string type, printerId, printerName, body, slot;
  Value job;
  SysTime created{};
};

// The document id of an accepted event: 64 lower-case hexadecimal digits of
// SHA-256 over the account's user id, the de-duplication key and the moment
// the key was accepted; random for an event without a key. The same event
// always gets the same id, and the same key raised again after its seen entry
// expired (a Bambu LAN job's task id is always "0") gets a new one.
std::string eventDocumentID(const std::string& uid, const std::string& key, SysTime accepted);

class OutboxFile {
 public:
  explicit OutboxFile(std::filesystem::path path);
  ~OutboxFile();
  OutboxFile(const OutboxFile&) = delete;
  OutboxFile& operator=(const OutboxFile&) = delete;

  // Reads the journal: the events still waiting, oldest first. Then rewrites
  // it with just those and opens it for appending. skipped counts lines that
  // did not read (a torn last line included).
  std::vector<OutboxEvent> Load(int* skipped = nullptr);
  // Appends one event and flushes it to disk. On failure (full disk) the
  // file is cut back to where it was, so no half line stays behind.
  Result<void> Add(const OutboxEvent& e);
  // The same for events that arrived together: one write, one flush.
  Result<void> AddAll(const std::vector<OutboxEvent>& events);
  // Runs before every flush of an add to disk (tests make the disk slow).
  void setBeforeFlush(std::function<void()> fn) { beforeFlush_ = std::move(fn); }
  // Notes that an event is no longer waiting. Not flushed. True when the
  // journal should now be rewritten (done lines outnumber the waiting events).
  bool Done(const std::string& id, std::size_t stillWaiting);
  // Rewrites the journal with exactly these events.
  Result<void> Rewrite(const std::vector<OutboxEvent>& waiting);

  // The journal in use: the outbox file, or the file beside it when the
  // outbox file is there and cannot be read.
  const std::filesystem::path& path() const { return path_; }
  // The outbox file was there and could not be read at Load: it is left
  // untouched and the journal is kept beside it.
  bool unreadable() const { return unreadable_; }

 private:
  bool openForAppend();
  std::filesystem::path besidePath() const;
  void closeFile();
  // Cuts the journal back to size bytes after a write that failed; false
  // (logged) when that fails too.
  bool cutTo(std::int64_t size);
  // Cuts off a torn last line that ends at goodEnd (a write cut off by a
  // crash), so that the next line is not glued to it.
  void cutTornTail(std::size_t goodEnd);

  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t doneLines_ = 0;  // done lines in the file since its last rewrite
  bool unreadable_ = false;
  // The file may end inside a line (a cut that failed): the next write then
  // begins with a newline.
  bool ragged_ = false;
  std::function<void()> beforeFlush_;
};

}  // namespace pelvu

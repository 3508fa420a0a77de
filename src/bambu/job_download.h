// Fetching a job's filament totals from the printer: the 3MF project file
// (read whole, within a cap) or, failing that, the plain G-code (parsed in
// blocks as it arrives, never held whole). Both are coroutines on the
// awaiting coroutine's executor (a strand); neither blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "bambu/ftps_client.h"
#include "core/work.h"
#include "jobfile/slice_info.h"
#include "watch/printer_log.h"

namespace pelvu {

// Largest 3MF read into memory. Project files of the printers' slicer are a
// few megabytes to a few tens; a bigger one is not read (the G-code path
// follows), so a printer holding a file of gigabytes cannot exhaust memory,
// even with every concurrent fetch at the cap.
inline constexpr std::size_t kMax3mfBytes = std::size_t{128} << 20;
// Largest directory listing read while looking for a shortened job name.
inline constexpr std::size_t kMaxListingBytes = std::size_t{4} << 20;

// How a search that found nothing ended. absent: the printer was reached,
// accepted the access code and answered every path tried, and none of them
// holds the file (a search with no path to try is not absent: it never
// asked). Anything else (no connection, a refused login, a failed transfer)
// leaves it false: the file may be there.
struct JobFileSearch {
  bool absent = false;
};

// Where a fetch writes its lines: the printer's log, within its budget, so
// that a printer whose fetches fail again and again cannot flood the log;
// the program's log when there is none.
struct FetchLog {
  std::shared_ptr<PrinterLog> printer;
  std::string name;  // the printer's, for the count of lines held back
  void line(std::string_view text) const;
};

struct Job3mf {
  std::optional<ByteBlocks> bytes;  // the archive as it arrived
  JobFileSearch search;
};

struct JobGcodeStats {
  std::optional<SliceInfo> slice;
  JobFileSearch search;
};

// The job's 3MF: the candidate paths in order on one connection, then, for a
// job name shortened with "...", the listings of "/cache" and "/". No bytes
// when none was found or the connection failed (logged to log, unless
// cancelled).
Task<Job3mf> DownloadJob3MF(FtpsOptions opts, std::string ip, std::string accessCode,
                            std::string subtaskName, std::string gcodeFile, FetchLog log = {});

// Totals from the job's plain G-code, parsed as it streams. No value without
// a G-code candidate (then nothing connects), on any failure, or without
// extrusion. Without a candidate the search counts as absent. The parsing
// runs on parseLane in blocks of kGcodeReadBlock bytes, the transfer waiting
// while a block is parsed (so at most one block is held); without a lane it
// runs on the awaiting coroutine's executor.
Task<JobGcodeStats> DownloadJobGcodeStats(FtpsOptions opts, std::string ip, std::string accessCode,
                                          std::string gcodeFile, WorkLane parseLane = nullptr);

}  // namespace pelvu

// The background fetch of a new job's filament totals. The monitor calls
// fetchSlice when it sees a new job and gets the result back on its strand;
// whether the result still belongs to the current job is the monitor's call.
//
// How a monitor uses it: keep one printerLane (FetchLimiter::create(1)) for
// the monitor's life and one FetchToken per job. On a new job, cancel the
// previous job's token, make a new one and call fetchSlice with a done that
// holds the monitor (shared_from_this); in done, under the monitor's lock,
// keep the totals only when the job key is still the one the fetch was for,
// build the job record, then after the lock logSlice and UpdateLiveJob. Stop
// cancels the current token; the fetch then ends within a moment and done
// runs once more (with no value) before the monitor is let go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bambu/bambu_context.h"
#include "bambu/ftps_client.h"
#include "core/work.h"
#include "jobfile/slice_info.h"

namespace pelvu {

struct FetchRequest {
  std::string ip;
  std::string serial;  // whose pinned certificate the printer must show
  std::string accessCode;
  std::string printerName;  // for the log
  // The printer's log budget, which the fetch's lines count against; the
  // program's log when empty.
  std::shared_ptr<PrinterLog> log;
  std::string subtaskName;  // the report's "subtask_name"
  std::string gcodeFile;    // the report's "gcode_file"
  // The printers serve on 990; tests point the fetch at a stand-in.
  std::uint16_t port = 990;
  // Cancel when the monitor stops or the job changes: the fetch closes its
  // connections at its next step and reports no result.
  std::shared_ptr<FetchToken> token;
  // One per printer, created with a limit of 1: a printer accepts only a few
  // connections, so its fetches run one after another. May be empty.
  std::shared_ptr<FetchLimiter> printerLane;
  // Where done runs (the monitor's strand); the context's loop when empty.
  boost::asio::any_io_executor doneOn;
};

// What a fetch found.
struct FetchResult {
  std::optional<SliceInfo> slice;  // the totals; none when no file gave any
  // The printer answered for every path tried and holds the job file under
  // none of them (newer printers keep a job sent from the slicer on internal
  // storage that FTPS does not serve). Never set together with slice.
  bool fileMissing = false;
};

using FetchDone = std::function<void(FetchResult)>;

// Runs the fetch on a strand of the context's loop once the printer's lane
// and one of the context's fetch permits are free: the 3MF first, then the
// plain G-code. The transfers hold no thread while they wait; the reading
// of a 3MF's metadata and of a G-code's blocks runs on the context's work
// lane. done is called exactly once on doneOn: with the totals, or without
// when neither file gave any (logged) or the fetch was cancelled (silent).
// The fetch holds what it uses, so the caller may go away meanwhile.
void fetchSlice(const BambuContext& ctx, FetchRequest req, FetchDone done);

// The fetch itself, on the awaiting coroutine's executor (a strand), with
// the connections' options as given (req.port is not read). A 3MF's metadata
// and a G-code are read on parseLane, or on the strand itself when the lane
// is empty.
Task<FetchResult> fetchJobFile(FtpsOptions opts, FetchRequest req, WorkLane parseLane);

// Logs the totals a job got: "İş (name, file): 12.3 g — #FF0000 10.0 g, …".
void logSlice(std::string_view printerName, std::string_view gcodeFile, const SliceInfo& info);

}  // namespace pelvu

#include "bambu/job_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "bambu/job_download.h"
#include "bambu/job_paths.h"
#include "bambu/lane_task.h"
#include "core/log.h"
#include "core/text.h"
#include "watch/printer_pins.h"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with
// the frame's own operator delete (which frees it with free) and warns of a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pelvu {

namespace asio = boost::asio;

namespace {

using PermitPtr = std::shared_ptr<FetchLimiter::Permit>;

std::optional<SliceInfo> parseArchive(const ByteBlocks& bytes, int plate) {
  try {
    return ParseSliceInfoPieces(bytes.views(), plate, true);
  } catch (...) {  // out of memory: no totals, like any unusable file
    return std::nullopt;
  }
}

// Everything a fetch uses, owned by the fetch itself.
struct FetchRun {
  asio::any_io_executor io;
  WorkLane work;
  std::shared_ptr<FetchLimiter> fetches;
  FtpsOptions opts;
  FetchRequest req;
  FetchDone done;

  bool cancelled() const { return req.token && req.token->cancelled(); }

  void finish(FetchResult result) {
    asio::post(req.doneOn, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
};

// The transfers run on a strand of their own on the loop; the permits go
// back as soon as the fetch has ended, before done is called.
void runOnLoop(const std::shared_ptr<FetchRun>& run, PermitPtr lane, PermitPtr permit) {
  asio::co_spawn(asio::make_strand(run->io), fetchJobFile(run->opts, run->req, run->work),
                 [run, lane = std::move(lane), permit = std::move(permit)](
                     std::exception_ptr failed, FetchResult result) mutable {
                   // An exception (out of memory) gives no totals, like any unusable file.
                   if (failed) result = FetchResult{};
                   permit.reset();
                   lane.reset();
                   run->finish(std::move(result));
                 });
}

void afterLane(const std::shared_ptr<FetchRun>& run, PermitPtr lane) {
  if (run->cancelled()) {
    lane.reset();
    run->finish({});
    return;
  }
  if (!run->fetches) {
    runOnLoop(run, std::move(lane), nullptr);
    return;
  }
  run->fetches->acquire(run->req.doneOn, [run, lane](PermitPtr permit) mutable {
    if (run->cancelled()) {
      permit.reset();
      lane.reset();
      run->finish({});
      return;
    }
    runOnLoop(run, std::move(lane), std::move(permit));
  });
}

}  // namespace

Task<FetchResult> fetchJobFile(FtpsOptions opts, FetchRequest req, WorkLane parseLane) {
  const auto cancelled = [&req] { return req.token && req.token->cancelled(); };
  const FetchLog log{req.log, req.printerName};
  std::optional<SliceInfo> info;
  JobFileSearch archiveSearch, gcodeSearch;
  {
    Job3mf archive =
        co_await DownloadJob3MF(opts, req.ip, req.accessCode, req.subtaskName, req.gcodeFile, log);
    archiveSearch = archive.search;
    if (archive.bytes && !cancelled()) {
      auto bytes = std::make_shared<const ByteBlocks>(std::move(*archive.bytes));
      archive.bytes.reset();
      const int plate = PlateIndex(req.gcodeFile);
      if (parseLane) {
        // Opening an archive of up to kMax3mfBytes is too much work for a
        // loop thread; its memory also goes back on the lane.
        auto read = [bytes = std::move(bytes), plate]() mutable {
          std::optional<SliceInfo> got = parseArchive(*bytes, plate);
          bytes.reset();
          return got;
        };
        // The awaited task is made first: g++ 12 destroys the temporaries
        // of a co_await expression twice.
        auto parsed = onLane<std::optional<SliceInfo>>(parseLane, std::move(read));
        info = co_await std::move(parsed);
      } else {
        info = parseArchive(*bytes, plate);
      }
    }
  }
  if (!info && !cancelled()) {
    JobGcodeStats gcode =
        co_await DownloadJobGcodeStats(opts, req.ip, req.accessCode, req.gcodeFile, parseLane);
    info = std::move(gcode.slice);
    gcodeSearch = gcode.search;
  }
  if (cancelled()) co_return FetchResult{};
  FetchResult out;
  if (!info) {
    log.line(fmt::format("İş dosyası yerel ağdan okunamadı ({}): {} [{}]", req.printerName,
                         req.subtaskName, baseName(req.gcodeFile)));
    out.fileMissing = archiveSearch.absent && gcodeSearch.absent;
  }
  if (info && !info->layers) {
    // Grams by layer need layer marks in a G-code within the table's bounds;
    // without them a failed print is charged in proportion to its progress.
    log.line(
        fmt::format("Katman tablosu yok ({}, {}): kullanılan gram ilerlemeye göre tahmin edilecek",
                    req.printerName, baseName(req.gcodeFile)));
  }
  out.slice = std::move(info);
  co_return out;
}

void fetchSlice(const BambuContext& ctx, FetchRequest req, FetchDone done) {
  auto run = std::make_shared<FetchRun>();
  run->io = ctx.io;
  run->work = ctx.work;
  run->fetches = ctx.fetches;
  run->opts.port = req.port;
  run->opts.tls = ctx.printerTls;
  run->opts.timings = ctx.timings;
  run->opts.timers = ctx.timers;
  run->opts.token = req.token;
  if (ctx.pins) {
    run->opts.checkPeer = [pins = ctx.pins, serial = req.serial](SSL* ssl) {
      const auto id = peerIdentity(ssl);
      return id && pinAccepted(pins->check(serial, *id));
    };
  }
  if (!req.doneOn) req.doneOn = ctx.io;
  run->req = std::move(req);
  run->done = std::move(done);
  if (!run->io || !run->opts.tls) {  // a context without a loop cannot fetch
    if (run->req.doneOn) {
      run->finish({});
    } else {
      run->done({});
    }
    return;
  }
  if (run->req.printerLane) {
    // The fetch does not keep its lane: a waiting fetch is held by the lane.
    auto lane = std::move(run->req.printerLane);
    lane->acquire(run->req.doneOn, [run](PermitPtr permit) { afterLane(run, std::move(permit)); });
  } else {
    afterLane(run, nullptr);
  }
}

void logSlice(std::string_view printerName, std::string_view gcodeFile, const SliceInfo& info) {
  std::string list;
  for (const SliceFilament& f : info.filaments) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {:.1f} g", f.colorHex, f.grams);
  }
  logf("İş ({}, {}): {:.1f} g — {}", printerName, baseName(gcodeFile), info.totalGrams, list);
}

}  // namespace pelvu

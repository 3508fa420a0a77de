#include "bambu/job_fetch.h"

#include <boost/asio/post.hpp>

#include "bambu/job_download.h"
#include "bambu/job_paths.h"
#include "core/log.h"
#include "core/printer_pins.h"
#include "core/text.h"

namespace pelvu {

namespace {

using PermitPtr = std::shared_ptr<FetchLimiter::Permit>;

// Everything a fetch uses, owned by the fetch itself.
struct FetchRun {
  std::function<void(std::function<void()>)> work;
  std::shared_ptr<FetchLimiter> fetches;
  FtpsOptions opts;
  FetchRequest req;
  FetchDone done;

  bool cancelled() const { return req.token && req.token->cancelled(); }

  void finish(std::optional<SliceInfo> result) {
    boost::asio::post(req.doneOn, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }
};

void runOnWorker(const std::shared_ptr<FetchRun>& run, PermitPtr lane, PermitPtr permit) {
  run->work([run, lane = std::move(lane), permit = std::move(permit)]() mutable {
    std::optional<SliceInfo> result;
    try {
      result = fetchSliceNow(run->opts, run->req);
    } catch (...) {  // out of memory: no totals, like any unusable file
      result.reset();
    }
    // The printer's next fetch and the farm's next waiting fetch may start.
    permit.reset();
    lane.reset();
    run->finish(std::move(result));
  });
}

void afterLane(const std::shared_ptr<FetchRun>& run, PermitPtr lane) {
  if (run->cancelled()) {
    lane.reset();
    run->finish(std::nullopt);
    return;
  }
  if (!run->fetches) {
    runOnWorker(run, std::move(lane), nullptr);
    return;
  }
  run->fetches->acquire(run->req.doneOn, [run, lane](PermitPtr permit) mutable {
    if (run->cancelled()) {
      permit.reset();
      lane.reset();
      run->finish(std::nullopt);
      return;
    }
    runOnWorker(run, std::move(lane), std::move(permit));
  });
}

}  // namespace

std::optional<SliceInfo> fetchSliceNow(const FtpsOptions& opts, const FetchRequest& req) {
  const auto cancelled = [&req] { return req.token && req.token->cancelled(); };
  std::optional<SliceInfo> info;
  {
    std::optional<std::string> archive =
        DownloadJob3MF(opts, req.ip, req.accessCode, req.subtaskName, req.gcodeFile);
    if (archive) info = ParseSliceInfo(*archive, PlateIndex(req.gcodeFile));
  }
  if (!info && !cancelled()) {
    info = DownloadJobGcodeStats(opts, req.ip, req.accessCode, req.gcodeFile);
  }
  if (cancelled()) return std::nullopt;
  if (!info) {
    logf("İş dosyası yerel ağdan okunamadı ({}): {} [{}]", req.printerName, req.subtaskName,
         baseName(req.gcodeFile));
  }
  return info;
}

void fetchSlice(const MonitorContext& ctx, FetchRequest req, FetchDone done) {
  auto run = std::make_shared<FetchRun>();
  run->work = ctx.work;
  run->fetches = ctx.fetches;
  run->opts.port = req.port;
  run->opts.tls = ctx.printerTls;
  run->opts.timings = ctx.timings;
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
  if (!run->work || !run->opts.tls) {  // a context without a worker pool cannot fetch
    run->finish(std::nullopt);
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
  for (const SliceFilament& f : info.Filaments) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {:.1f} g", f.ColorHex, f.Grams);
  }
  logf("İş ({}, {}): {:.1f} g — {}", printerName, baseName(gcodeFile), info.TotalGrams, list);
}

}  // namespace pelvu

#include "bambu/job_download.h"

#include "bambu/job_paths.h"
#include "bambu/lane_task.h"
#include "core/log.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

bool cancelled(const FtpsOptions& opts) { return opts.token && opts.token->cancelled(); }

void logFailure(const FtpsOptions& opts, const FetchLog& log, const std::string& ip,
                const Error& err) {
  if (!cancelled(opts)) log.line(fmt::format("3MF indirilemedi ({}): {}", ip, err.text()));
}

// One transfer's G-code on its way to the parser: the bytes gather into a
// block, and each full block is parsed on the lane while the transfer waits.
struct GcodeFeed {
  WorkLane lane;  // empty: parsed where the transfer runs
  std::optional<GcodeParser> parser{std::in_place, true};
  std::string block;
};

// Parses what the block holds; false once the reading has ended (a line
// over the limit, or out of memory: what was gathered counts).
bool parseBlock(GcodeFeed& feed) {
  bool more = false;
  try {
    more = feed.parser->push(feed.block);
  } catch (...) {
  }
  feed.block.clear();
  return more;
}

// The end of a transfer: the rest of the block, the last line and the
// totals, and the parser's memory let go, all where the blocks were parsed.
std::optional<SliceInfo> finishFeed(GcodeFeed& feed) {
  std::optional<SliceInfo> out;
  (void)parseBlock(feed);
  try {
    feed.parser->finish();
  } catch (...) {  // out of memory: what was gathered so far
  }
  try {
    out = toSliceInfo(feed.parser->stats());
  } catch (...) {  // out of memory: no totals, like an unusable file
  }
  feed.parser.reset();
  return out;
}

Task<Result<bool>> feedPiece(std::shared_ptr<GcodeFeed> feed, std::string_view piece) {
  try {
    if (feed->block.capacity() < kGcodeReadBlock)
      feed->block.reserve(kGcodeReadBlock + piece.size());
    feed->block.append(piece);
  } catch (...) {  // out of memory: the reading ends with what was parsed
    co_return false;
  }
  if (feed->block.size() < kGcodeReadBlock) co_return true;
  if (!feed->lane) co_return parseBlock(*feed);
  // The awaited task is made first: g++ 12 destroys the temporaries of a
  // co_await expression twice.
  auto parsed = onLane<bool>(feed->lane, [feed] { return parseBlock(*feed); });
  const bool more = co_await std::move(parsed);
  co_return more;
}

}  // namespace

void FetchLog::line(std::string_view text) const {
  if (printer) {
    printer->line(name, text);
  } else {
    logLine(text);
  }
}

Task<Job3mf> DownloadJob3MF(FtpsOptions opts, std::string ip, std::string accessCode,
                            std::string subtaskName, std::string gcodeFile, FetchLog log) {
  Job3mf out;
  auto dialled = co_await FtpsConn::ftpsDial(ip, opts);
  if (!dialled) {
    logFailure(opts, log, ip, dialled.error());
    co_return out;
  }
  FtpsConn& c = *dialled.value();
  if (auto l = co_await c.login(std::move(accessCode)); !l) {
    logFailure(opts, log, ip, l.error());
    co_return out;
  }

  const std::vector<std::string> paths = candidatePaths(subtaskName, gcodeFile);
  for (const std::string& path : paths) {
    auto t = co_await c.transferBlocks("RETR " + path, kMax3mfBytes);
    // A transfer cut short still hands over what arrived; the archive reader
    // then decides whether it is usable.
    if (!t.bytes.empty()) {
      out.bytes = std::move(t.bytes);
      co_return out;
    }
    if (!t.status) {
      logFailure(opts, log, ip, t.status.error());
      co_return out;
    }
  }
  // Every path was answered: none holds the file (so far).
  bool absent = !paths.empty();

  const std::optional<std::string> prefix = truncatedPrefix(subtaskName);
  if (!prefix) {
    out.search.absent = absent && !cancelled(opts);
    co_return out;
  }
  for (const std::string_view dir : {"/cache", "/"}) {
    if (cancelled(opts)) co_return out;
    auto listing = co_await c.transfer("NLST " + std::string(dir), kMaxListingBytes);
    if (!listing.status) absent = false;
    if (!listing.status || listing.bytes.empty()) continue;
    const std::optional<std::string> name = pickListed(listing.bytes, *prefix);
    if (!name) continue;
    std::string d(dir);
    while (!d.empty() && d.back() == '/') d.pop_back();
    auto t = co_await c.transferBlocks("RETR " + d + "/" + *name, kMax3mfBytes);
    if (!t.bytes.empty() && t.status) {
      out.bytes = std::move(t.bytes);
      co_return out;
    }
    absent = false;  // listed, but not readable: it is there
  }
  out.search.absent = absent && !cancelled(opts);
  co_return out;
}

Task<JobGcodeStats> DownloadJobGcodeStats(FtpsOptions opts, std::string ip, std::string accessCode,
                                          std::string gcodeFile, WorkLane parseLane) {
  JobGcodeStats out;
  const std::vector<std::string> paths = gcodeCandidates(gcodeFile);
  if (paths.empty()) {
    out.search.absent = true;  // no plain G-code to look for
    co_return out;
  }
  auto dialled = co_await FtpsConn::ftpsDial(ip, opts);
  if (!dialled) co_return out;
  FtpsConn& c = *dialled.value();
  const auto login = co_await c.login(std::move(accessCode));
  if (!login) co_return out;

  bool absent = true;
  for (const std::string& path : paths) {
    if (cancelled(opts)) co_return out;
    auto feed = std::make_shared<GcodeFeed>();
    feed->lane = parseLane;
    FtpsConn::AwaitingSink sink = [feed](std::string_view piece) { return feedPiece(feed, piece); };
    auto transfer = c.streamAwaiting("RETR " + path, std::move(sink));
    auto r = co_await std::move(transfer);
    if (!r.transferred) {
      if (!r.status) absent = false;  // not answered: it may be there
      continue;
    }
    if (!r.status) co_return out;
    if (parseLane) {
      auto finished =
          onLane<std::optional<SliceInfo>>(parseLane, [feed] { return finishFeed(*feed); });
      std::optional<SliceInfo> got = co_await std::move(finished);
      out.slice = std::move(got);
    } else {
      out.slice = finishFeed(*feed);
    }
    co_return out;
  }
  out.search.absent = absent && !cancelled(opts);
  co_return out;
}

}  // namespace pelvu

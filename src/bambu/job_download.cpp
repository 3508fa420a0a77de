#include "bambu/job_download.h"

#include "bambu/job_paths.h"
#include "core/log.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

bool cancelled(const FtpsOptions& opts) { return opts.token && opts.token->cancelled(); }

void logFailure(const FtpsOptions& opts, const std::string& ip, const Error& err) {
  if (!cancelled(opts)) logf("3MF indirilemedi ({}): {}", ip, err.detail);
}

}  // namespace

Task<Job3mf> DownloadJob3MF(FtpsOptions opts, std::string ip, std::string accessCode,
                            std::string subtaskName, std::string gcodeFile) {
  Job3mf out;
  auto dialled = co_await FtpsConn::ftpsDial(ip, opts);
  if (!dialled) {
    logFailure(opts, ip, dialled.error());
    co_return out;
  }
  FtpsConn& c = *dialled.value();
  if (auto l = co_await c.login(std::move(accessCode)); !l) {
    logFailure(opts, ip, l.error());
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
      logFailure(opts, ip, t.status.error());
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
                                          std::string gcodeFile) {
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
    // Each piece is parsed as it arrives (on the connection's strand: a
    // piece is at most one TLS record, well under a millisecond of work).
    GcodeParser parser(true);
    auto r = co_await c.stream(
        "RETR " + path, [&parser](std::string_view piece) -> Result<FtpsConn::Flow> {
          // A line over the limit ends the reading; what was gathered counts.
          try {
            return parser.push(piece) ? FtpsConn::Flow::More : FtpsConn::Flow::Enough;
          } catch (...) {  // out of memory: likewise
            return FtpsConn::Flow::Enough;
          }
        });
    if (!r.transferred) {
      if (!r.status) absent = false;  // not answered: it may be there
      continue;
    }
    if (!r.status) co_return out;
    try {
      parser.finish();
    } catch (...) {  // out of memory: what was gathered so far
    }
    out.slice = toSliceInfo(parser.stats());
    co_return out;
  }
  out.search.absent = absent && !cancelled(opts);
  co_return out;
}

}  // namespace pelvu

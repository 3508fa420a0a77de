#include "bambu/job_download.h"

#include "bambu/job_paths.h"
#include "core/log.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

bool cancelled(const FtpsOptions& opts) { return opts.token && opts.token->cancelled(); }

void logFailure(const FtpsOptions& opts, const std::string& ip, const Error& err) {
  if (!cancelled(opts)) logf("3MF indirilemedi ({}): {}", ip, err.text());
}

}  // namespace

std::optional<std::string> DownloadJob3MF(const FtpsOptions& opts, const std::string& ip,
                                          std::string_view accessCode, std::string_view subtaskName,
                                          std::string_view gcodeFile, JobFileSearch* search) {
  JobFileSearch ignored;
  JobFileSearch& found = search ? *search : ignored;
  found.absent = false;
  auto dialled = FtpsConn::ftpsDial(ip, opts);
  if (!dialled) {
    logFailure(opts, ip, dialled.error());
    return std::nullopt;
  }
  FtpsConn& c = *dialled.value();
  if (auto l = c.login(accessCode); !l) {
    logFailure(opts, ip, l.error());
    return std::nullopt;
  }

  const std::vector<std::string> paths = candidatePaths(subtaskName, gcodeFile);
  for (const std::string& path : paths) {
    auto t = c.transfer("RETR " + path, kMax3mfBytes);
    // A transfer cut short still hands over what arrived; the archive reader
    // then decides whether it is usable.
    if (!t.bytes.empty()) return std::move(t.bytes);
    if (!t.status) {
      logFailure(opts, ip, t.status.error());
      return std::nullopt;
    }
  }
  // Every path was answered: none holds the file (so far).
  bool absent = !paths.empty();

  const std::optional<std::string> prefix = truncatedPrefix(subtaskName);
  if (!prefix) {
    found.absent = absent && !cancelled(opts);
    return std::nullopt;
  }
  for (const std::string_view dir : {"/cache", "/"}) {
    if (cancelled(opts)) return std::nullopt;
    auto listing = c.transfer("NLST " + std::string(dir), kMaxListingBytes);
    if (!listing.status) absent = false;
    if (!listing.status || listing.bytes.empty()) continue;
    const std::optional<std::string> name = pickListed(listing.bytes, *prefix);
    if (!name) continue;
    std::string d(dir);
    while (!d.empty() && d.back() == '/') d.pop_back();
    auto t = c.transfer("RETR " + d + "/" + *name, kMax3mfBytes);
    if (!t.bytes.empty() && t.status) return std::move(t.bytes);
    absent = false;  // listed, but not readable: it is there
  }
  found.absent = absent && !cancelled(opts);
  return std::nullopt;
}

std::optional<SliceInfo> DownloadJobGcodeStats(const FtpsOptions& opts, const std::string& ip,
                                               std::string_view accessCode,
                                               std::string_view gcodeFile, JobFileSearch* search) {
  JobFileSearch ignored;
  JobFileSearch& found = search ? *search : ignored;
  found.absent = false;
  const std::vector<std::string> paths = gcodeCandidates(gcodeFile);
  if (paths.empty()) {
    found.absent = true;  // no plain G-code to look for
    return std::nullopt;
  }
  auto dialled = FtpsConn::ftpsDial(ip, opts);
  if (!dialled) return std::nullopt;
  FtpsConn& c = *dialled.value();
  if (!c.login(accessCode)) return std::nullopt;

  bool absent = true;
  for (const std::string& path : paths) {
    if (cancelled(opts)) return std::nullopt;
    std::optional<GcodeStats> stats;
    auto r = c.stream("RETR " + path, [&stats](ByteReader& in) -> Result<void> {
      Result<void> readStatus;
      stats = parseGcode(in, &readStatus);
      return readStatus;
    });
    if (!r.transferred) {
      if (!r.status) absent = false;  // not answered: it may be there
      continue;
    }
    if (!r.status || !stats) return std::nullopt;
    return toSliceInfo(*stats);
  }
  found.absent = absent && !cancelled(opts);
  return std::nullopt;
}

}  // namespace pelvu

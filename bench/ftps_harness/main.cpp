// How long the loop waits while a job file arrives over FTPS, measured on a
// loop of one thread that also runs a 1 ms ticker.
//
//   bench_ftps_harness [SIZE_MB] [ROUNDS]     (defaults 100 and 3)
//
// The FTPS stand-in (its own thread) serves a file of SIZE_MB; the client
// downloads it on the loop, once kept in blocks (as the program keeps a 3MF)
// and once grown as one string, and reads a plain G-code of the same size,
// once parsed on the loop itself and once on a work lane of one thread (as
// the program does), and the ticker records how late each of its wake-ups
// came. The baseline is the same ticker on the idle loop in the same
// run, so the figures are ratios the machine's speed cancels out of. Printed
// per way: the worst and the 99th-percentile lateness (median over the
// rounds) and the transfer's speed.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bambu/bambu_context.h"
#include "bambu/ftps_client.h"
#include "bambu/job_download.h"
#include "peers/farm_ftps.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kIp = "127.0.77.2";
const std::string kCode = "11111111";

enum class Way { Idle, Blocks, String, GcodeOnLoop, GcodeOnLane };

struct Round {
  double worstMs = 0;
  double p99Ms = 0;
  double mbPerS = 0;
};

asio::awaitable<void> tick(bool& done, std::vector<double>& late) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done) {
    const auto want = Clock::now() + std::chrono::milliseconds(1);
    t.expires_at(want);
    co_await t.async_wait(asio::use_awaitable);
    late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - want).count());
  }
}

asio::awaitable<std::size_t> fetch(pelvu::FtpsOptions opts, Way way, bool& done,
                                   pelvu::WorkLane lane) {
  std::size_t n = 0;
  if (way == Way::GcodeOnLoop || way == Way::GcodeOnLane) {
    auto got = co_await pelvu::DownloadJobGcodeStats(opts, kIp, kCode, "/cache/big.gcode",
                                                     way == Way::GcodeOnLane ? lane : nullptr);
    done = true;
    co_return got.slice ? 1 : 0;
  }
  auto dialled = co_await pelvu::FtpsConn::ftpsDial(kIp, opts);
  if (dialled) {
    auto& c = *dialled.value();
    auto login = co_await c.login(kCode);
    if (login && way == Way::Blocks) {
      auto t = co_await c.transferBlocks("RETR /cache/big.3mf", pelvu::kMax3mfBytes);
      n = t.bytes.size();
    } else if (login && way == Way::String) {
      auto t = co_await c.transfer("RETR /cache/big.3mf", pelvu::kMax3mfBytes);
      n = t.bytes.size();
    }
  }
  done = true;
  co_return n;
}

asio::awaitable<void> idle(bool& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(500));
  co_await t.async_wait(asio::use_awaitable);
  done = true;
}

Round measure(std::uint16_t port, Way way, std::size_t wantBytes) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const pelvu::WorkLane lane = [&pool](pelvu::Job j) { asio::post(pool, std::move(j)); };
  bool done = false;
  std::vector<double> late;
  late.reserve(100000);
  pelvu::FtpsOptions opts;
  opts.port = port;
  opts.tls = pelvu::newPrinterTlsContext();
  std::size_t got = 0;
  const auto t0 = Clock::now();
  asio::co_spawn(io, tick(done, late), asio::detached);
  if (way == Way::Idle) {
    asio::co_spawn(io, idle(done), asio::detached);
  } else {
    asio::co_spawn(io, fetch(opts, way, done, lane),
                   [&got](std::exception_ptr, std::size_t n) { got = n; });
  }
  io.run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const bool gcode = way == Way::GcodeOnLoop || way == Way::GcodeOnLane;
  if (gcode && got != 1) {
    std::fprintf(stderr, "bench_ftps_harness: the G-code gave no totals\n");
    std::exit(1);
  }
  if (gcode) got = wantBytes;
  if (way != Way::Idle && got != wantBytes) {
    std::fprintf(stderr, "bench_ftps_harness: %zu of %zu bytes arrived\n", got, wantBytes);
    std::exit(1);
  }
  Round r;
  std::sort(late.begin(), late.end());
  if (!late.empty()) {
    r.worstMs = late.back();
    r.p99Ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  }
  if (way != Way::Idle) r.mbPerS = static_cast<double>(got) / 1e6 / (ms / 1000);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long sizeMb = argc > 1 ? std::atol(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (sizeMb <= 0 || sizeMb > 128 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_ftps_harness [SIZE_MB 1..128] [ROUNDS]\n");
    return 2;
  }
  pelvu::peers::FarmFtps farm;
  if (!farm.addPrinter(kIp, kCode)) return 1;
  std::string file(static_cast<std::size_t>(sizeMb) << 20, 'x');
  for (std::size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>(i >> 12);
  const std::size_t size = file.size();
  farm.putFile(kIp, "/cache/big.3mf", std::move(file));
  // A G-code of the same size: layers of two tools' moves, the slicer's
  // weights in the header.
  std::string gcode = "; total filament weight [g] : 12.50,3.25\nM83\n";
  for (int layer = 1; gcode.size() < size; ++layer) {
    gcode += ";LAYER_CHANGE\nT" + std::to_string(layer % 2) + "\n";
    for (int i = 0; i < 40; ++i) gcode += "G1 X120.125 Y80.5 E0.0125\n";
  }
  gcode.resize(size);
  farm.putFile(kIp, "/cache/big.gcode", std::move(gcode));
  if (auto started = farm.Start(0); !started) {
    std::fprintf(stderr, "bench_ftps_harness: %s\n", started.error().text().c_str());
    return 1;
  }
  struct Row {
    const char* name;
    Way way;
    std::vector<double> worst, p99, speed;
  } rows[] = {{"idle loop (baseline)", Way::Idle, {}, {}, {}},
              {"download kept in blocks", Way::Blocks, {}, {}, {}},
              {"download as one string", Way::String, {}, {}, {}},
              {"G-code parsed on the loop", Way::GcodeOnLoop, {}, {}, {}},
              {"G-code parsed on a lane", Way::GcodeOnLane, {}, {}, {}}};
  for (int i = 0; i < rounds; ++i) {
    for (Row& row : rows) {
      const Round r = measure(farm.port(), row.way, size);
      row.worst.push_back(r.worstMs);
      row.p99.push_back(r.p99Ms);
      row.speed.push_back(r.mbPerS);
    }
  }
  const double baseWorst = std::max(median(rows[0].worst), 0.001);
  const double baseP99 = std::max(median(rows[0].p99), 0.001);
  std::printf("%ld MiB, %d rounds (medians)\n", sizeMb, rounds);
  std::printf("%-26s %12s %10s %12s %10s %8s\n", "", "worst (ms)", "× idle", "p99 (ms)", "× idle",
              "MB/s");
  for (const Row& row : rows) {
    const double w = median(row.worst);
    const double p = median(row.p99);
    std::printf("%-26s %12.2f %10.1f %12.2f %10.1f %8s\n", row.name, w, w / baseWorst, p,
                p / baseP99,
                row.way == Way::Idle ? "" : fmt::format("{:.0f}", median(row.speed)).c_str());
  }
  return 0;
}

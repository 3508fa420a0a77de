// The panel page at farm scale in Debian's chromium: main-thread work per
// refresh and the longest task and animation frame, read from the browser's
// performance timeline, for this page (list and cards) and, side by side in
// the same run, for the page as it was at a baseline commit (cards only, drawn
// whole at every refresh).
//
//   node bench/panel_page.mjs [PRINTERS] [REFRESHES] [BASELINE_COMMIT]
//     defaults: 1000 printers, 20 measured refreshes, cfd2e15
//
// The page is served from memory and "/api/status" is answered by a farm that
// changes as a real one does between two refreshes: a fifteenth of the printing
// printers move on (progress, time left), a printer now and then changes state
// and an event comes in. The page's 4-second poll is shortened to 1 s so that a
// run takes a minute; the work per refresh is the same.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../tests/browser/node_modules/playwright-core/index.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const printers = Number(process.argv[2] ?? 1000);
const refreshes = Number(process.argv[3] ?? 20);
const baseline = process.argv[4] ?? "cfd2e15";
const warmup = 3;

const pageNow = readFileSync(join(root, "src/panel/panel.html"), "utf8");
const pageThen = execFileSync("git", ["-C", root, "show", `${baseline}:src/panel/panel.html`], {
  encoding: "utf8",
});

// A farm whose state moves on at each answer.
function makeFarm(n) {
  const now = () => Math.floor(Date.now() / 1000);
  const colours = ["#FF0000", "#00AA00", "#1E6FE8", "#FFFFFF", "#161616", "#F5C400"];
  const mats = ["PLA", "PETG", "ABS", "TPU", "ASA"];
  const ps = [];
  for (let i = 0; i < n; i++) {
    const r = i % 100;
    const status = r < 60 ? "printing" : r < 75 ? "idle" : r < 85 ? "finished" : r < 95 ? "offline"
      : r < 98 ? "paused" : "failed";
    const fils = [];
    for (let f = 0; f < 1 + (i % 4); f++) {
      fils.push({ material: mats[(i + f) % mats.length], colorHex: colours[(i * 3 + f) % colours.length],
                  grams: 5 + ((i * 7 + f * 13) % 200) / 3 });
    }
    const grams = fils.reduce((a, f) => a + f.grams, 0);
    const p = {
      name: `Yazıcı ${String(i + 1).padStart(4, "0")}`, kind: i % 3 ? "Bambu" : "Creality",
      ip: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`, status,
      progress: status === "printing" || status === "paused" ? (i * 13) % 100 : status === "finished" ? 100 : 0,
      file: status === "idle" || status === "offline" ? "" : `parca_${i % 57}.gcode.3mf`,
      grams: status === "idle" || status === "offline" ? 0 : grams, colors: [],
      filaments: status === "idle" || status === "offline" ? [] : fils,
      remainingMinutes: status === "printing" || status === "paused" ? 5 + ((i * 37) % 600) : 0,
      lastSeen: status === "offline" ? 0 : now(),
    };
    if (i % 97 === 5) p.problem = "İş dosyası yazıcıda bulunamadı: yazıcı dilimleyiciden gönderilen işi kendi belleğinde tutuyor olabilir.";
    ps.push(p);
  }
  const events = [];
  let tick = 0;
  return function answer() {
    tick++;
    const t = now();
    for (let i = 0; i < ps.length; i++) {
      const p = ps[i];
      if (p.status !== "offline") p.lastSeen = t;
      if (p.status === "printing" && (i + tick) % 15 === 0) {
        p.progress = Math.min(99, p.progress + 1);
        p.remainingMinutes = Math.max(1, p.remainingMinutes - 1);
      }
    }
    // Now and then a printer finishes and another starts.
    const j = (tick * 131) % ps.length;
    if (ps[j].status === "printing") { ps[j].status = "finished"; ps[j].progress = 100; }
    else if (ps[j].status === "finished" || ps[j].status === "idle") { ps[j].status = "printing"; ps[j].progress = 0; ps[j].remainingMinutes = 240; }
    if (tick % 3 === 0) {
      events.unshift({ type: "print_finished", printerName: ps[j].name, title: `Baskı bitti — ${ps[j].name}`,
                       body: `${ps[j].name}: ${ps[j].file}`, created: t });
      events.length = Math.min(events.length, 50);
    }
    return JSON.stringify({ version: "0.4.0", signedIn: true, email: "ciftlik@example.com",
                            printers: ps, events, pendingEvents: 0, refusedEvents: 0 });
  };
}

const usageAnswer = JSON.stringify({
  last24h: { grams: 5230.4, jobs: 210, items: [{ material: "PLA", colorHex: "#FF0000", grams: 3100 }, { material: "PETG", colorHex: "#00AA00", grams: 2130.4 }] },
  last7d: { grams: 40100, jobs: 1500, items: [{ material: "PLA", colorHex: "#FF0000", grams: 25000 }, { material: "PETG", colorHex: "#00AA00", grams: 15100 }] },
});

async function measure(browser, label, html, view) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const answer = makeFarm(printers);
  let statusAnswers = 0;
  await page.route("**/*", (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/") return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
    if (path === "/api/panel") return route.fulfill({ status: 200, contentType: "application/json", body: '{"requiresPassword":false,"passwordSet":false,"authed":true}' });
    if (path === "/api/status") { statusAnswers++; return route.fulfill({ status: 200, contentType: "application/json", body: answer() }); }
    if (path === "/api/usage") return route.fulfill({ status: 200, contentType: "application/json", body: usageAnswer });
    return route.fulfill({ status: 404, body: "" });
  });
  await page.addInitScript((v) => {
    if (v) localStorage.setItem("pelvu.view", v);
    const si = window.setInterval;
    window.setInterval = (fn, ms, ...rest) => si(fn, ms === 4000 ? 1000 : ms, ...rest);
    window.__long = { tasks: [], frames: [] };
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.tasks.push(e.duration); })
      .observe({ type: "longtask", buffered: true });
    try {
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.frames.push(e.duration); })
        .observe({ type: "long-animation-frame", buffered: true });
    } catch (e) { window.__long.noFrames = true; }
  }, view);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const t0 = Date.now();
  await page.goto("http://127.0.0.1:9/");
  await page.waitForFunction(() => document.querySelectorAll(".card, #rows .lrow").length > 0, null, { timeout: 60000 });
  const firstDraw = Date.now() - t0;
  const waitAnswers = async (n) => {
    const until = statusAnswers + n;
    for (let k = 0; k < 600 && statusAnswers < until; k++) await page.waitForTimeout(50);
    await page.waitForTimeout(300);  // the last answer drawn and painted
  };
  await waitAnswers(warmup);
  const metric = async () => {
    const m = (await cdp.send("Performance.getMetrics")).metrics;
    const get = (n) => m.find((x) => x.name === n)?.value ?? 0;
    return { task: get("TaskDuration"), script: get("ScriptDuration"), layout: get("LayoutDuration"), style: get("RecalcStyleDuration") };
  };
  // What the first drawing and the warm-up cost, kept apart.
  const atLoad = await page.evaluate(() => {
    const l = { frames: window.__long.frames.length, worst: Math.max(0, ...window.__long.frames) };
    window.__long.tasks = [];
    window.__long.frames = [];
    return l;
  });
  const before = await metric();
  const from = statusAnswers;
  await waitAnswers(refreshes);
  const after = await metric();
  const n = statusAnswers - from;
  const long = await page.evaluate(() => window.__long);
  const r = {
    label, view: view ?? "default", refreshes: n, firstDrawMs: firstDraw,
    taskMs: ((after.task - before.task) * 1000) / n, scriptMs: ((after.script - before.script) * 1000) / n,
    layoutMs: ((after.layout - before.layout) * 1000) / n, styleMs: ((after.style - before.style) * 1000) / n,
    longTasks: long.tasks.length, worstTaskMs: Math.max(0, ...long.tasks),
    longFrames: long.frames.length, worstFrameMs: Math.max(0, ...long.frames), noFrames: !!long.noFrames,
    loadFrames: atLoad.frames, loadWorstMs: atLoad.worst,
  };
  await context.close();
  return r;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const results = [];
try {
  results.push(await measure(browser, "this page", pageNow, "list"));
  results.push(await measure(browser, "this page", pageNow, "cards"));
  results.push(await measure(browser, `page at ${baseline}`, pageThen, null));
} finally {
  await browser.close();
}
const f = (x) => x.toFixed(1);
console.log(`${printers} printers, ${refreshes} refreshes measured after ${warmup}; load ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")} on ${execFileSync("nproc").toString().trim()} cores`);
console.log("page                | view  | main-thread ms/refresh (script, style, layout) | long tasks (worst ms) | long frames (worst ms) | first draw ms, long frames while loading (worst ms)");
for (const r of results) {
  console.log(`${r.label.padEnd(19)} | ${r.view.padEnd(5)} | ${f(r.taskMs).padStart(6)} (${f(r.scriptMs)}, ${f(r.styleMs)}, ${f(r.layoutMs)}) | ${r.longTasks} (${f(r.worstTaskMs)}) | ${r.noFrames ? "n/a" : `${r.longFrames} (${f(r.worstFrameMs)})`} | ${r.firstDrawMs}, ${r.loadFrames} (${f(r.loadWorstMs)})`);
}
const base = results[2].taskMs;
console.log(`main-thread work per refresh against the baseline page: list ${(results[0].taskMs / base).toFixed(2)}, cards ${(results[1].taskMs / base).toFixed(2)}`);

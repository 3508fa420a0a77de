// Drives the panel page in Debian's chromium. Environment: PANEL_URL, SCENARIO
// (dev, account, network, farm), SHOT (screenshot file), PROFILE (a fresh browser
// profile folder) and the scenario's credentials. Exits 0 when every check
// holds; otherwise prints the failed check and exits 1.
import { chromium } from "playwright-core";

const env = process.env;
const url = env.PANEL_URL;
const problems = [];
const consoleErrors = [];

function expect(cond, what) {
  if (!cond) problems.push(what);
}

async function textOf(page, sel) {
  return (await page.locator(sel).first().textContent())?.trim() ?? "";
}

async function watch(page) {
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.setDefaultTimeout(15000);
}

async function dev(page) {
  await page.goto(url);
  await page.getByText("Sürüm 0.4.0 · 4 yazıcı izleniyor").waitFor();
  const cards = page.locator(".card");
  expect((await cards.count()) === 4, "four printer cards");
  const pills = await page.locator(".card .pill").allTextContents();
  for (const p of ["Baskıda", "Bitti", "Hata", "Bağlantı yok"]) {
    expect(pills.includes(p), `status pill ${p} in ${pills}`);
  }
  expect((await textOf(page, "#nPrinting")) === "1", "printing counter");
  expect((await textOf(page, "#nReady")) === "2", "ready counter");
  expect((await textOf(page, "#nOffline")) === "1", "offline counter");
  expect((await textOf(page, "#nGrams")) === "153 g", "grams of active jobs");
  // A name with markup is shown as text.
  expect((await page.locator(".card .name", { hasText: "Hata <b>K1</b>" }).count()) === 1,
         "markup in a name shown as text");
  expect((await page.locator(".card .name b").count()) === 0, "no markup interpreted");
  const printing = page.locator('.card[data-status="printing"]');
  expect((await printing.locator(".prow").textContent()).includes("%43"), "progress %43");
  expect((await printing.locator(".prow").textContent()).includes("Kalan 2 sa 5 dk"), "remaining time");
  expect((await printing.locator(".fil").first().textContent()).includes("120 g"), "filament grams");
  const swatches = printing.locator(".sw");
  expect((await swatches.nth(0).getAttribute("style")) === "background:#FF0000", "red swatch");
  expect((await swatches.nth(1).getAttribute("class")) === "sw none", "neutral swatch for 'red'");
  const finished = page.locator('.card[data-status="finished"]');
  expect((await finished.textContent()).includes("Tamamlandı"), "finished shows Tamamlandı");
  // A problem the user can fix is shown on its printer's card, and only there.
  const problem = (await finished.locator(".problem").textContent()) ?? "";
  expect(problem.startsWith("İş dosyası yazıcıda bulunamadı"), `problem text: ${problem}`);
  expect(problem.includes("SD kart veya USB bellek"), "problem says what to do");
  expect((await page.locator(".card .problem").count()) === 1, "one card with a problem");
  // The waiting and set-aside event counts, as far as the program reports them.
  const status = await (await page.request.get(new URL("/api/status", url).toString())).json();
  for (const [member, id] of [["pendingEvents", "#nPending"], ["refusedEvents", "#nRefused"]]) {
    if (typeof status[member] === "number") {
      expect((await textOf(page, id)) === String(status[member]), `${member} shown`);
    } else {
      expect((await page.locator(id).count()) === 0, `no ${member} without the member`);
    }
  }
  expect(typeof status.pendingEvents === "number", "the status counts waiting events");
  // The page's icon is the drawn one.
  expect((await page.locator('link[rel="icon"]').getAttribute("href")) === "/favicon.png",
         "icon link");
  const icon = await page.request.get(new URL("/favicon.png", url).toString());
  const png = await icon.body();
  expect(icon.status() === 200 && icon.headers()["content-type"] === "image/png" &&
         png.subarray(1, 4).toString() === "PNG", "the icon is a PNG");
  expect((await page.locator('.card[data-status="failed"] .bar').count()) === 0, "failed has no bar");
  expect((await page.locator('.card[data-status="offline"]').textContent()).includes("Ulaşılamıyor"),
         "offline foot");
  expect((await page.locator(".ev").count()) === 1, "one event row");
  expect((await page.locator(".ev").textContent()).includes("az önce"), "event time");
  expect(await page.locator("#accountView").isHidden(), "account view hidden when signed in");

  // Filter tabs redraw from the last status.
  const tabs = [["Baskıda", 1], ["Bitti / boşta", 2], ["Bağlantı yok", 1], ["Tümü", 4]];
  for (const [label, n] of tabs) {
    await page.locator("#tabs button", { hasText: label }).click();
    expect((await cards.count()) === n, `filter ${label} shows ${n}`);
    expect((await page.locator("#tabs button.on").textContent()) === label, `tab ${label} marked`);
  }
  await page.screenshot({ path: env.SHOT, fullPage: true });
}

async function account(page) {
  await page.goto(url);
  await page.getByText("Tallymere hesabınızla giriş yapın").waitFor();
  expect(await page.locator("#dash").isHidden(), "no dashboard before sign-in");
  expect((await textOf(page, "#sub")) === "Sürüm 0.4.0", "subtitle when signed out");

  await page.fill("#accEmail", env.EMAIL);
  await page.fill("#accPass", "yanlış");
  await page.click("#accBtn");
  await page.locator("#accErr").filter({ hasText: /./ }).waitFor();
  expect((await page.inputValue("#accPass")) === "", "password field cleared");
  // (an e-mail field drops surrounding spaces itself; the server trims as well)
  expect((await page.inputValue("#accEmail")) === env.EMAIL.trim(), "e-mail kept");
  expect((await textOf(page, "#accBtn")) === "Giriş yap", "button text back");

  await page.fill("#accPass", env.PASSWORD);
  await page.press("#accPass", "Enter");
  await page.getByText("Sürüm 0.4.0 · 2 yazıcı izleniyor").waitFor();
  const names = await page.locator(".card .name").allTextContents();
  expect(names.includes("Baskıda Hesap X1") && names.includes("Hesap K1"), `account printers ${names}`);
  expect((await textOf(page, "#email")) === env.EMAIL.trim(), "account chip");
  await page.screenshot({ path: env.SHOT, fullPage: true });

  await page.click("#logout");
  await page.getByText("Tallymere hesabınızla giriş yapın").waitFor();
  expect(await page.locator("#logout").isHidden(), "sign-out hides the buttons");
}

async function network(page, context) {
  await page.goto(url);
  await page.getByText("Panel şifresi oluşturun").waitFor();
  expect(await page.locator("#accountView").isHidden(), "account view hidden during setup");
  expect((await textOf(page, "#sub")) === "", "subtitle cleared during setup");

  const steps = [
    ["2222222222", env.PANEL_PASSWORD, "Kurulum kodu hatalı."],
    [env.SETUP_CODE, "kısa", "Panel şifresi en az 8 karakter olmalı."],
  ];
  for (const [code, pw, err] of steps) {
    await page.fill("#setupCode", code);
    await page.fill("#setupPass", pw);
    await page.click("#setupBtn");
    await page.locator("#setupErr", { hasText: err }).waitFor();
    expect((await page.inputValue("#setupPass")) === "", "setup password cleared");
  }
  // Typed in small letters and with spaces around it: still the code.
  await page.fill("#setupCode", " " + env.SETUP_CODE.toLowerCase() + " ");
  await page.fill("#setupPass", env.PANEL_PASSWORD);
  await page.click("#setupBtn");
  await page.getByText("Tallymere hesabınızla giriş yapın").waitFor();
  // Locking the panel ends this browser's session.
  await page.click("#panelLogout");
  await page.getByText("Panel girişi").waitFor();

  // Without the session cookie the panel asks for the panel password.
  const p2 = await context.newPage();
  await watch(p2);
  await p2.goto(url);
  await p2.getByText("Panel girişi").waitFor();
  await p2.fill("#loginPass", "yanlış parola");
  await p2.click("#loginBtn");
  await p2.locator("#loginErr", { hasText: "Panel şifresi hatalı." }).waitFor();
  await p2.fill("#loginPass", env.PANEL_PASSWORD);
  await p2.press("#loginPass", "Enter");
  await p2.getByText("Tallymere hesabınızla giriş yapın").waitFor();
  expect(await p2.locator("#loginView").isHidden(), "panel login hidden after login");
  await p2.screenshot({ path: env.SHOT, fullPage: true });
  await p2.close();
}

// Minutes from a time-left text ("2 sa 5 dk", "45 dk"); Infinity for none.
function minutesOf(t) {
  const m = /^(?:(\d+) sa )?(\d+) dk$/.exec(t.trim());
  return m ? Number(m[1] ?? 0) * 60 + Number(m[2]) : Infinity;
}

async function farm(page, context) {
  const counts = { printing: Number(env.PRINTING), ready: Number(env.READY), offline: Number(env.OFFLINE) };
  const all = counts.printing + counts.ready + counts.offline;
  page.on("dialog", (d) => { problems.push(`a dialog opened: ${d.message()}`); d.dismiss(); });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await page.getByText(`Sürüm 0.4.0 · ${all} yazıcı izleniyor`).waitFor();
  const rows = page.locator("#rows .lrow");
  // A farm appears over a few frames.
  // Polled from here: the page's policy allows no script from outside.
  const countIs = async (sel, n) => {
    const loc = page.locator(sel);
    for (let i = 0; i < 100 && (await loc.count()) !== n; i++) await page.waitForTimeout(50);
    return loc.count();
  };
  const allDrawn = (sel) => countIs(sel, all);
  await allDrawn("#rows .lrow");
  const rowsNow = (n) => countIs("#rows .lrow", n);
  // From 13 printers on the list is the default.
  expect((await rows.count()) === all, `${all} rows in the list`);
  expect((await textOf(page, "#views button.on")) === "Liste", "the list is the default");
  expect((await page.locator(".card").count()) === 0, "no cards in the list view");

  // A refresh leaves the rows of printers that did not change as they are.
  await rows.evaluateAll((els) => els.forEach((e) => { e.__kept = true; }));
  await page.waitForResponse((r) => r.url().endsWith("/api/status"), { timeout: 10000 });
  await page.waitForTimeout(300);
  const kept = await rows.evaluateAll((els) => els.filter((e) => e.__kept === true).length);
  expect(kept === all, `rows kept over a refresh: ${kept} of ${all}`);
  // A printer that moved on is drawn anew, one that left the list leaves it;
  // the others stay as they are.
  const statusURL = (u) => new URL(u).pathname === "/api/status";
  await page.route(statusURL, async (route) => {
    const res = await route.fetch();
    const st = await res.json();
    st.printers = st.printers.filter((p) => p.name !== "Boşta 006");
    const mk = st.printers.find((p) => p.name === "Baskıda Makara 7");
    mk.progress = 80;
    mk.remainingMinutes = 3;
    await route.fulfill({ response: res, json: st });
  });
  await page.waitForResponse((r) => statusURL(r.url()), { timeout: 10000 });
  await countIs("#rows .lrow", all - 1);
  const moved = rows.filter({ hasText: "Baskıda Makara 7" });
  expect(((await moved.textContent()) ?? "").includes("%80"), "a changed printer's row is drawn anew");
  expect((await moved.evaluate((e) => e.__kept)) === undefined, "as a new row");
  const still = await rows.evaluateAll((els) => els.filter((e) => e.__kept === true).length);
  expect(still === all - 2, `the other rows kept: ${still}`);
  expect((await rows.filter({ hasText: "Boşta 006" }).count()) === 0, "a printer gone from the list");
  await page.unroute(statusURL);
  for (let i = 0; i < 200 && !((await moved.textContent()) ?? "").includes("%43"); i++) {
    await page.waitForTimeout(50);
  }
  await countIs("#rows .lrow", all);

  // At least 30 rows on one 1280 × 800 screen, the list scrolled to its top.
  const visible = await page.evaluate(() => {
    const bar = document.querySelector(".top").getBoundingClientRect().bottom;
    const head = document.querySelector(".lhead");
    window.scrollBy(0, head.getBoundingClientRect().top - bar);
    let n = 0;
    for (const r of document.querySelectorAll("#rows .lrow")) {
      const b = r.getBoundingClientRect();
      if (b.top >= bar && b.bottom <= window.innerHeight) n++;
    }
    return n;
  });
  expect(visible >= 30, `rows visible at 1280 × 800: ${visible}`);
  await page.screenshot({ path: env.SHOT.replace(/\.png$/, "-list.png") });
  await page.evaluate(() => window.scrollTo(0, 0));

  // One compact row: name, kind, status word, file, bar with percent, time
  // left, grams and colour chips, problem shortened with the whole on hover.
  const printing = rows.filter({ hasText: "Baskıda Makara 7" });
  const ptext = await printing.textContent();
  for (const part of ["Baskıda Makara 7", "Creality", "Baskıda", "benchy.gcode.3mf", "%43", "7 dk", "153 g", "2 dk önce"]) {
    expect(ptext.includes(part), `row of a printing printer shows ${part}: ${ptext}`);
  }
  expect((await printing.locator(".sw").count()) === 2, "two colour chips");
  expect((await printing.locator(".sw").first().getAttribute("title")) === "PLA 120 g", "chip hover");
  const finished = rows.filter({ hasText: "Bitti P1S" });
  const prob = finished.locator(".lprob");
  expect(((await prob.getAttribute("title")) ?? "").startsWith("İş dosyası yazıcıda bulunamadı"), "problem on hover");
  expect((await finished.textContent()).includes("Tamamlandı"), "finished row");
  // Markup in a name is text in the list too.
  const hostile = "Hata <img src=x onerror=alert(1)> K1";
  expect((await rows.filter({ hasText: hostile }).count()) === 1, "hostile name shown as text");
  expect((await page.locator("#rows img, #needs img").count()) === 0, "no markup interpreted");

  // The filters count what they hold.
  const tabCount = async (f) => Number(await page.locator(`#tabs button[data-f="${f}"]`).getAttribute("data-n"));
  for (const [f, n] of [["all", all], ["printing", counts.printing], ["ready", counts.ready], ["offline", counts.offline]]) {
    expect((await tabCount(f)) === n, `tab ${f} counts ${n}`);
  }
  for (const [label, n] of [["Baskıda", counts.printing], ["Bağlantı yok", counts.offline], ["Tümü", all]]) {
    await page.locator("#tabs button", { hasText: label }).click();
    expect((await rowsNow(n)) === n, `filter ${label} shows ${n} rows`);
  }

  // Needs a hand: failed, paused, a problem, a run-out within the hour; not
  // the offline printer with its problem.
  const band = await page.locator("#needs a").allTextContents();
  const want = [`${hostile} Hata`, "Duraklatıldı P1S 30 Duraklatıldı", "Bitti P1S Sorun", "Baskıda Makara 7 Filament bitti"];
  expect(band.length === want.length && want.every((w) => band.includes(w)), `band: ${band}`);

  // Search over name, file, address and material; the counts follow.
  for (const [q, n] of [["makara", 1], ["KUTU", 1], ["127.0.1.77", 1], ["petg", counts.printing - 1], ["yok böyle", 0]]) {
    await page.fill("#search", q);
    expect((await rowsNow(n)) === n, `search ${q}: ${n} rows, not ${await rows.count()}`);
    expect((await tabCount("all")) === n, `search ${q}: the count follows`);
  }
  expect((await textOf(page, "#empty")) === "Bu filtrede yazıcı yok.", "nothing found");
  // A printer the search hides is brought back by its link in the band.
  await page.fill("#search", "makara");
  await page.locator("#needs a", { hasText: "Duraklatıldı P1S" }).click();
  const paused = rows.filter({ hasText: "Duraklatıldı P1S" });
  expect((await paused.count()) === 1, "the band's link shows its printer");
  expect(await paused.evaluate((el) => {
    const b = el.getBoundingClientRect();
    return b.top >= 0 && b.bottom <= window.innerHeight;
  }), "the band's link scrolls to its row");
  expect((await page.inputValue("#search")) === "", "search cleared for the link");
  await allDrawn("#rows .lrow");

  // Sorting.
  const order = async () => rows.evaluateAll((els) => els.map((e) => ({
    status: e.getAttribute("data-status"),
    name: e.querySelector(".lname").firstChild.textContent,
    left: e.querySelector(".lleft").textContent,
    problem: e.querySelector(".lprob").textContent !== "",
  })));
  await page.selectOption("#sort", "remaining");
  let o = await order();
  const active = o.filter((r) => r.status === "printing" || r.status === "paused");
  expect(o.slice(0, active.length).every((r) => r.status === "printing" || r.status === "paused"),
         "printing and paused first");
  const lefts = active.map((r) => minutesOf(r.left));
  expect(lefts.every((m, i) => i === 0 || lefts[i - 1] <= m), "soonest first");
  expect(o[0].name === "Baskıda Makara 7" && o[1].name === "Baskıda 184 9", `the soonest done first: ${o[0].name}`);
  const restNames = o.slice(active.length).map((r) => r.name);
  const byName = [...restNames].sort(new Intl.Collator("tr", { sensitivity: "base", numeric: true }).compare);
  expect(restNames.join("|") === byName.join("|"), "the others by name");
  await page.selectOption("#sort", "status");
  o = await order();
  const rank = { failed: 1, paused: 2, offline: 3, printing: 4, preparing: 5, finished: 6, idle: 7 };
  const ranks = o.map((r) => (r.problem ? 0 : rank[r.status]));
  expect(ranks.every((k, i) => i === 0 || ranks[i - 1] <= k), "needs a hand first, then by status");
  expect(o[0].name === "Bitti P1S" && o[2].name === hostile && o[3].name === "Duraklatıldı P1S 30",
         `status order: ${o.slice(0, 4).map((r) => r.name)}`);

  // What the farm used, against the events raised: 24 hours PLA 20.5 + 6
  // (a failed job, half its plan) and PETG 10; the week also ABS 40.
  const usage = await (await page.request.get(new URL("/api/usage", url).toString())).json();
  expect(usage.last24h.grams === 36.5 && usage.last7d.grams === 76.5 && usage.last7d.jobs === 3,
         `usage: ${JSON.stringify(usage)}`);
  await page.locator("#usageWeek").waitFor();
  expect((await textOf(page, "#usageDay")) === "36.5 g", "24-hour total");
  expect((await textOf(page, "#usageWeek")) === "76.5 g", "7-day total");
  const bars = page.locator("#usageChart svg .ubar");
  expect((await bars.count()) === 3, "three bars for the week");
  const titles = await page.locator("#usageChart svg .ubar title").allTextContents();
  expect(titles.join("|") === "ABS #000000 40 g|PLA #FF0000 26.5 g|PETG #00FF00 10 g", `bars: ${titles}`);
  const widths = await page.locator("#usageChart svg .ubar rect:not(.track)").evaluateAll((r) => r.map((e) => Number(e.getAttribute("width"))));
  expect(widths[0] > widths[1] && widths[1] > widths[2], `bar lengths follow the grams: ${widths}`);
  await page.locator("#usageTabs button", { hasText: "24 saat" }).click();
  expect((await bars.count()) === 2, "two bars for the day");

  // The events list by type.
  for (const [type, n] of [["print_finished", 2], ["filament_out", 2], ["print_error", 1], ["hms", 0], ["", 5]]) {
    await page.selectOption("#evType", type);
    expect((await page.locator("#events .ev").count()) === n, `events of type '${type}': ${n}`);
  }

  // Sort and view are remembered by this browser.
  await page.locator("#views button", { hasText: "Kartlar" }).click();
  await allDrawn("#rows .card");
  expect((await page.locator("#rows .card").count()) === all, `${all} cards`);
  expect((await page.locator(".card .name", { hasText: hostile }).count()) === 1, "hostile name in a card");
  await page.reload();
  await page.getByText(`Sürüm 0.4.0 · ${all} yazıcı izleniyor`).waitFor();
  await allDrawn("#rows .card");
  expect((await textOf(page, "#views button.on")) === "Kartlar", "the view is remembered");
  expect((await page.inputValue("#sort")) === "status", "the sort is remembered");
  await page.screenshot({ path: env.SHOT.replace(/\.png$/, "-cards.png") });
}

// A fresh profile folder of the test's own (launchPersistentContext is
// Playwright's way of passing --user-data-dir).
const context = await chromium.launchPersistentContext(env.PROFILE, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
  timeout: 60000,
});
let failed = false;
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await watch(page);
  if (env.SCENARIO === "dev") await dev(page);
  else if (env.SCENARIO === "account") await account(page);
  else if (env.SCENARIO === "network") await network(page, context);
  else if (env.SCENARIO === "farm") await farm(page, context);
  else problems.push(`unknown scenario ${env.SCENARIO}`);
} catch (e) {
  problems.push(`step failed: ${e.message}`);
} finally {
  await context.close();
}
// Expected refusals (401 from a wrong password) are logged by the browser as
// failed loads; anything else is a fault of the page.
const unexpected = consoleErrors.filter((t) => !/status of 40[01]/.test(t));
expect(unexpected.length === 0, `console errors: ${unexpected.join(" | ")}`);
if (problems.length) {
  console.error(problems.join("\n"));
  failed = true;
}
process.exit(failed ? 1 : 0);

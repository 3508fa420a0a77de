// Drives the panel page in Debian's chromium. Environment: PANEL_URL, SCENARIO
// (dev, account, network), SHOT (screenshot file), PROFILE (a fresh browser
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

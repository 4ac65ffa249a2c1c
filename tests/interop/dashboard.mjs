// Opens the gateway's dashboard in the Debian Chromium (never a downloaded browser), sends
// local and remote chat requests through the gateway, and checks that the page shows the new
// counts within three seconds, with no console error and no request to another host. Writes a
// screenshot and prints one JSON result line.
//
// node dashboard.mjs GATEWAY_BASE_URL SCREENSHOT_PATH LOCAL_REQUESTS REMOTE_REQUESTS
import { chromium } from "playwright-core";

const [base, screenshot, localCount, remoteCount] = process.argv.slice(2);
const result = { ok: false, consoleErrors: [], outsideRequests: [] };
const loopback = new Set(["127.0.0.1", "localhost", "[::1]"]);

async function chat(text) {
  const answer = await fetch(`${base}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "gpt-4o", messages: [{ role: "user", content: text }] }),
  });
  await answer.text();
  if (answer.status !== 200) throw new Error(`chat answered ${answer.status}`);
}

// Runs in the page: the counts the dashboard shows.
const shownCounts = () => {
  const count = (id) => Number(document.getElementById(id).textContent.replace(/,/g, ""));
  return {
    local: count("count-local"),
    remote: count("count-remote"),
    decisions: document.querySelectorAll("#decisions tr td:nth-child(3)").length,
  };
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("console", (message) => {
    if (message.type() === "error") result.consoleErrors.push(message.text());
  });
  page.on("pageerror", (failure) => result.consoleErrors.push(String(failure)));
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.protocol !== "data:" && !loopback.has(url.hostname)) {
      result.outsideRequests.push(request.url());
    }
  });
  await page.goto(`${base}/dashboard`, { waitUntil: "load" });
  await page.waitForFunction(
    () => document.getElementById("status").textContent.startsWith("updated"), null,
    { timeout: 5000 });
  const before = await page.evaluate(shownCounts);

  for (let i = 0; i < Number(localCount); i++) await chat("list the files here");
  for (let i = 0; i < Number(remoteCount); i++) await chat("why does the design use shards");
  const sent = Date.now();
  const wanted = {
    local: before.local + Number(localCount),
    remote: before.remote + Number(remoteCount),
  };
  // Each poll of the page reads its counts and its list of decisions.
  await page.waitForFunction(
    ([wanted]) => {
      const count = (id) => Number(document.getElementById(id).textContent.replace(/,/g, ""));
      const decisions = document.querySelectorAll("#decisions tr td:nth-child(3)").length;
      return count("count-local") >= wanted.local && count("count-remote") >= wanted.remote &&
             decisions >= wanted.local + wanted.remote;
    },
    [wanted], { timeout: 3000 });
  result.shownAfterMs = Date.now() - sent;
  result.counts = await page.evaluate(shownCounts);

  // A narrow window: nothing wider than the window but the decisions table, which scrolls.
  await page.setViewportSize({ width: 360, height: 800 });
  await page.waitForTimeout(300);
  result.narrowOverflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.waitForTimeout(1200);  // one more refresh, so the rate chart has its points
  await page.screenshot({ path: screenshot, fullPage: true });
  result.ok = true;
} catch (failure) {
  result.error = String(failure);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));

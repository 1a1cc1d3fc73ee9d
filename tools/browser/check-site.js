// Loads every page of the site that tools/site built in headless Chromium
// and fails on what a reader would meet: a page that does not load, a link
// to a page or file of the site that is not there, an image that does not
// show, a JavaScript error, a help page whose examples show no output, an
// article whose code shows no output.
//
//   node tools/browser/check-site.js SITE OUT [LIBRARIES]
//
// SITE is the built site (docs/), OUT the folder for the screenshots,
// LIBRARIES the node_modules folder of tools/browser/package.json: the
// script libraries the pages load from content delivery networks, in the
// versions they ask for, so that the pages run offline as they do online
// (the browser checks each against the hash the page gives). Requests to
// any other host are refused, and listed. Chromium is driven through its
// DevTools protocol over a pipe, which needs no package beyond Node itself.
// Exits 1 on any fault, 2 when the check itself cannot run.
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");

const [siteArg, out, libraries] = process.argv.slice(2);
if (!siteArg || !out) {
  console.error("usage: node check-site.js SITE OUT [LIBRARIES]");
  process.exit(2);
}
const site = path.resolve(siteArg);
const browser = process.env.CHROMIUM || "chromium";

// cdnjs paths of the libraries the pages ask for -> where their npm
// packages keep the same files.
const cdnjs = {
  "font-awesome/5.12.1/": "@fortawesome/fontawesome-free/",
  "headroom/0.11.0/": "headroom.js/dist/",
  "clipboard.js/2.0.6/": "clipboard/dist/",
  "fuse.js/6.4.6/": "fuse.js/dist/",
  "autocomplete.js/0.38.0/": "autocomplete.js/dist/",
  "mark.js/8.11.1/": "mark.js/dist/",
};
// Scripts with no copy here, and the global each defines: an error that
// only says that global is missing comes from the refusal, not the site.
const refusedGlobals = { "bootstrap-toc": "Toc", "mathjax": "MathJax" };

function localCopy(url) {
  const prefix = "https://cdnjs.cloudflare.com/ajax/libs/";
  if (!libraries || !url.startsWith(prefix)) return null;
  const rest = url.slice(prefix.length).split(/[?#]/)[0];
  for (const [from, to] of Object.entries(cdnjs)) {
    if (rest.startsWith(from)) {
      const file = path.join(libraries, to, rest.slice(from.length));
      if (fs.existsSync(file)) return file;
    }
  }
  return null;
}

const types = {
  ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
  ".json": "application/json", ".png": "image/png", ".svg": "image/svg+xml",
  ".xml": "application/xml", ".txt": "text/plain", ".woff": "font/woff",
  ".woff2": "font/woff2", ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject",
};
const mime = (file) => types[path.extname(file).toLowerCase()] || "application/octet-stream";

// The file of the site a path names, or null.
function siteFile(urlPath) {
  let rel = decodeURIComponent(urlPath.split(/[?#]/)[0]);
  if (rel.endsWith("/")) rel += "index.html";
  const file = path.join(site, path.normalize(rel));
  if (!file.startsWith(site + path.sep)) return null;
  return fs.existsSync(file) && fs.statSync(file).isFile() ? file : null;
}

const server = http.createServer((req, res) => {
  const file = siteFile(new URL(req.url, "http://localhost").pathname);
  if (!file) {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
    return;
  }
  res.writeHead(200, { "Content-Type": mime(file) });
  fs.createReadStream(file).pipe(res);
});

// The pages: the home page, every reference page and every article, and
// the news.
function pages() {
  const list = ["index.html"];
  for (const dir of ["reference", "articles"]) {
    const names = fs.existsSync(path.join(site, dir)) ? fs.readdirSync(path.join(site, dir)) : [];
    for (const name of names.filter((n) => n.endsWith(".html")).sort()) list.push(`${dir}/${name}`);
  }
  if (siteFile("/news/index.html")) list.push("news/index.html");
  return list;
}

// What the page shows once it has loaded: its links, its images, and
// whether its examples have output.
function inspectPage() {
  const links = [...document.querySelectorAll("a[href]")].map((a) => a.href);
  const images = [...document.images].filter((img) => img.getAttribute("src")).map((img) => ({
    src: img.currentSrc || img.src, shown: img.complete && img.naturalWidth > 0,
  }));
  const examples = document.getElementById("ref-examples");
  let exampleOutput = null;
  if (examples) {
    const section = examples.parentElement;
    const blocks = [...section.querySelectorAll("pre")];
    exampleOutput = blocks.map((pre) => ({
      code: pre.querySelectorAll(".r-in").length,
      output: pre.querySelectorAll(".r-out, .r-err, .r-wrn, .r-msg, .r-plt").length
        + section.querySelectorAll("img.r-plt").length,
    }));
  }
  // An article's chunks print their output as lines that start with "#>".
  const code = [...document.querySelectorAll("main pre")].map((pre) => pre.textContent);
  const articleOutput = code.length === 0 ? null : code.some((text) => /^#>/m.test(text));
  return { links, images, exampleOutput, articleOutput, title: document.title };
}

function cdpPipe(child) {
  let id = 0;
  const waiting = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  child.stdio[4].on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
      buffer = buffer.subarray(end + 1);
      if (message.id !== undefined && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(message.error.message));
        else resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  return {
    send(method, params = {}, sessionId) {
      const message = { id: ++id, method, params };
      if (sessionId) message.sessionId = sessionId;
      child.stdio[3].write(JSON.stringify(message) + "\0");
      return new Promise((resolve, reject) => waiting.set(message.id, { resolve, reject }));
    },
    on(listener) { listeners.push(listener); },
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

let browserLog = ""; // the end of what Chromium wrote to stderr

async function main() {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "varkum-chromium-"));
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--user-data-dir=${profile}`, "--remote-debugging-pipe", "--window-size=1280,900",
  ];
  // Chromium refuses to run as root inside its sandbox.
  if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
  const child = spawn(browser, flags, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
  child.stderr.on("data", (d) => { browserLog = (browserLog + d).slice(-4000); });
  child.on("error", (e) => { console.error(`cannot start ${browser}: ${e.message}`); process.exit(2); });
  let closing = false;
  const died = (what) => {
    if (closing) return;
    console.error(`${browser} ${what} before the check ended`);
    if (browserLog) console.error(`Chromium said:\n${browserLog}`);
    process.exit(2);
  };
  child.on("exit", (code, signal) => died(`exited (${signal || `status ${code}`})`));
  child.stdio[3].on("error", () => died("closed its pipe"));
  const cdp = cdpPipe(child);

  const faults = [];
  const refused = new Set();
  let current = null; // the page being loaded, and what happened on it

  const { targetId } = await withTimeout(cdp.send("Target.createTarget", { url: "about:blank" }),
    30000, "starting Chromium");
  const { sessionId } = await cdp.send("Target.attachToTarget", { targetId, flatten: true });
  const send = (method, params) => cdp.send(method, params, sessionId);

  cdp.on((message) => {
    if (message.sessionId !== sessionId || !current) return;
    const p = message.params;
    switch (message.method) {
      case "Fetch.requestPaused": {
        const url = p.request.url;
        if (url.startsWith(origin)) {
          send("Fetch.continueRequest", { requestId: p.requestId }).catch(() => {});
          break;
        }
        const file = localCopy(url);
        if (file) {
          send("Fetch.fulfillRequest", {
            requestId: p.requestId, responseCode: 200,
            responseHeaders: [{ name: "Content-Type", value: mime(file) },
              { name: "Access-Control-Allow-Origin", value: "*" }],
            body: fs.readFileSync(file).toString("base64"),
          }).catch(() => {});
        } else {
          refused.add(url.split(/[?#]/)[0]);
          current.refused.push(url);
          send("Fetch.failRequest", { requestId: p.requestId, errorReason: "BlockedByClient" }).catch(() => {});
        }
        break;
      }
      case "Network.responseReceived":
        // The browser asks for favicon.ico of its own accord.
        if (p.response.url.startsWith(origin) && p.response.status >= 400 &&
            p.response.url !== `${origin}favicon.ico`) {
          current.faults.push(`${p.type === "Document" ? "page" : p.type} ${p.response.url.slice(origin.length)} answers ${p.response.status}`);
        }
        break;
      case "Network.requestWillBeSent":
        current.requests.set(p.requestId, p.request.url);
        break;
      case "Network.loadingFailed": {
        const url = current.requests.get(p.requestId) || "";
        if (url.startsWith(origin) && !p.canceled) {
          current.faults.push(`${p.type} ${url.slice(origin.length)} failed to load: ${p.errorText}`);
        }
        break;
      }
      case "Runtime.exceptionThrown": {
        const d = p.exceptionDetails;
        const text = (d.exception && d.exception.description) || d.text;
        current.errors.push(`${text.split("\n")[0]} (${(d.url || "").replace(origin, "")}:${d.lineNumber + 1})`);
        break;
      }
      case "Runtime.consoleAPICalled":
        if (p.type === "error") {
          current.errors.push(`console.error: ${p.args.map((a) => a.value ?? a.description).join(" ")}`);
        }
        break;
      case "Log.entryAdded":
        // Refused requests are logged as failed loads: those are listed apart.
        if (p.entry.level === "error" && p.entry.source !== "network") {
          current.errors.push(`${p.entry.source}: ${p.entry.text}`);
        }
        break;
      case "Page.loadEventFired":
        if (current.loaded) current.loaded();
        break;
    }
  });
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Log.enable");
  await send("Network.enable");
  await send("Fetch.enable", { patterns: [{ urlPattern: "*" }] });

  const shots = { "index.html": "home.png", "reference/cumsum_groups.html": "reference.png" };
  const list = pages();
  for (const page of list) {
    current = { faults: [], errors: [], refused: [], requests: new Map() };
    const loaded = new Promise((resolve) => { current.loaded = resolve; });
    let info;
    try {
      const nav = await send("Page.navigate", { url: origin + page });
      if (nav.errorText) throw new Error(nav.errorText);
      await withTimeout(loaded, 20000, "the load event");
      // Scripts that run once the page has loaded.
      await new Promise((resolve) => setTimeout(resolve, 300));
      const result = await send("Runtime.evaluate", {
        expression: `(${inspectPage.toString()})()`, returnByValue: true,
      });
      info = result.result.value;
    } catch (e) {
      faults.push(`${page}: does not load (${e.message})`);
      continue;
    }
    for (const link of new Set(info.links)) {
      if (link.startsWith(origin) && !siteFile(new URL(link).pathname)) {
        current.faults.push(`broken link to ${link.slice(origin.length)}`);
      }
    }
    for (const image of info.images) {
      if (!image.shown && image.src.startsWith(origin)) {
        current.faults.push(`image ${image.src.slice(origin.length)} does not show`);
      }
    }
    if (info.exampleOutput) {
      info.exampleOutput.forEach((block, i) => {
        if (block.output === 0) current.faults.push(`examples block ${i + 1} has no output`);
      });
      if (info.exampleOutput.length === 0) current.faults.push("an Examples section without code");
    }
    if (/^articles\/(?!index\.html$)/.test(page) && info.articleOutput === false) {
      current.faults.push("code chunks without any output");
    }
    // An error that only says a refused script's global is missing.
    const missing = new Set();
    for (const url of current.refused) {
      for (const [name, global] of Object.entries(refusedGlobals)) {
        if (url.toLowerCase().includes(name)) missing.add(global);
      }
    }
    const explained = (e) => [...missing].some((g) => e.startsWith(`ReferenceError: ${g} is not defined`));
    for (const e of current.errors) {
      if (!explained(e)) current.faults.push(`JavaScript error: ${e}`);
    }
    for (const f of current.faults) faults.push(`${page}: ${f}`);
    if (shots[page]) {
      // A help page's screenshot shows its examples and their output.
      await send("Runtime.evaluate", {
        expression: `(() => { const e = document.getElementById("ref-examples");
          if (e) window.scrollTo({ top: e.getBoundingClientRect().top + window.scrollY - 70, behavior: "instant" }); })()`,
      });
      await new Promise((resolve) => setTimeout(resolve, 200));
      const { data } = await send("Page.captureScreenshot", { format: "png" });
      fs.mkdirSync(out, { recursive: true });
      const file = path.join(out, shots[page]);
      fs.writeFileSync(file, Buffer.from(data, "base64"));
      console.log(`screenshot of ${page}: ${file}`);
    }
    console.log(`${current.faults.length ? "FAIL" : "ok  "} ${page} (${info.links.length} links, ${info.images.length} images)`);
  }

  closing = true;
  await cdp.send("Browser.close").catch(() => {});
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  for (const shot of Object.keys(shots)) {
    if (!list.includes(shot)) faults.push(`${shot}: not in the site, so no screenshot`);
  }
  if (refused.size) {
    console.log(`Requests to other hosts, refused offline (${refused.size}):`);
    for (const url of [...refused].sort()) console.log(`  ${url}`);
  }
  console.log(`${list.length} pages loaded in Chromium, ${faults.length} faults`);
  for (const f of faults) console.log(`  ${f}`);
  process.exit(faults.length ? 1 : 0);
}

main().catch((e) => {
  console.error(`the browser check could not run: ${e.message}`);
  if (browserLog) console.error(`Chromium said:\n${browserLog}`);
  process.exit(2);
});

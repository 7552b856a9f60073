// What the admin pages' browser tests share: headless Chromium (Debian's, found on PATH)
// driven by playwright-core, screenshots kept under the build folder for a person to look
// at, a server with a workspace that agents have filled through the real routes, and small
// loopback servers that stand in for the key-minting API and for a site of another origin.

import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";

import { chromium } from "playwright-core";

import {
  api,
  binDir,
  connectMCP,
  makeHome,
  ok,
  registration,
  ServerProcess,
  workspaceName,
} from "./lib/palvero.mjs";

// Screenshots: build/<build>/e2e-artefacts/admin/<name>.png, beside the programs' build.
export const artefacts = path.resolve(binDir, "..", "e2e-artefacts", "admin");

// A name the browser resolves to this machine, for pages that come under a foreign Host.
export const reboundHost = "rebound.test";

export function chromiumPath() {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium is not on PATH: run scripts/install-deps");
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [`--host-resolver-rules=MAP ${reboundHost} 127.0.0.1`, "--disable-dev-shm-usage"],
  });
}

// A page that accepts every confirmation (the Remove and Cancel buttons ask) and records
// what would show a script ran or a policy refused something.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("dialog", (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    d.accept();
  });
  page.on("pageerror", (e) => page.errors.push(e.message));
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push({
        directive: e.violatedDirective,
        uri: e.blockedURI,
        source: `${e.sourceFile}:${e.lineNumber}:${e.columnNumber}`,
      });
    });
  });
  return page;
}

// Waits until the first element of `selector` (holding `text`, when given) shows.
export const stepMs = 15000;
export function see(page, selector, text) {
  const found = page.locator(selector, text === undefined ? undefined : { hasText: text });
  return found.first().waitFor({ timeout: stepMs });
}

export async function screenshot(page, name) {
  mkdirSync(artefacts, { recursive: true });
  // Let swaps and the arrival highlight settle so the picture shows the page at rest.
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: false });
}

// The key-minting API on loopback: the token exchange and one key per request.
export async function fakeKeyAPI() {
  const seen = [];
  let n = 0;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ method: req.method, path: req.url, body });
      res.setHeader("Content-Type", "application/json");
      if (req.url === "/api/v2/oauth/token") {
        res.end(JSON.stringify({ access_token: "at-e2e" }));
      } else if (
        req.url === "/api/v2/tailnet/-/keys" &&
        req.headers.authorization === "Bearer at-e2e"
      ) {
        n += 1;
        res.end(
          JSON.stringify({
            id: `kE2E${n}`,
            key: `tskey-auth-kE2E${n}-SECRET`,
            expires: "2027-03-18T12:00:00Z",
          }),
        );
      } else {
        res.statusCode = 404;
        res.end(JSON.stringify({ message: "not found" }));
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A plain HTTP server on loopback answering with `handler(req, body)` → {status, type, body};
// every request is kept.
export async function loopbackSite(handler) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ method: req.method, path: req.url, headers: req.headers, body });
      const answer = handler(req, body) ?? { status: 404, type: "text/plain", body: "" };
      res.statusCode = answer.status;
      res.setHeader("Content-Type", answer.type);
      res.end(answer.body);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    seen,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A server over a fresh home with the key-minting credential in place and the API at
// `keyAPI`, and an MCP session for the agents.
export async function startAdminServer(prefix, { keyAPI } = {}) {
  const home = makeHome(prefix);
  const credential = path.join(home.home, ".config", "palvero");
  mkdirSync(credential, { recursive: true });
  const secret = "kClientE2E\ntskey-client-kClientE2E-SECRET\n";
  writeFileSync(path.join(credential, "tailscale-oauth.txt"), secret);
  const server = new ServerProcess({
    home: home.home,
    dataDir: home.dataDir,
    args: keyAPI ? ["--tailscale-api-url", keyAPI] : [],
  });
  await server.start();
  const mcp = await connectMCP(server);
  return {
    home,
    server,
    mcp,
    admin: `${server.base}/admin/`,
    ws: (rest) => `${server.base}/admin/ws/${workspaceName}/${rest}`,
    stop: async () => {
      await mcp.close().catch(() => {});
      await server.stop();
      home.remove();
    },
  };
}

export async function register(server, agent) {
  const r = await api(server, "POST", `agents/${agent}`, { agent, body: registration(agent) });
  assert.ok(r.status < 300, `register ${agent}: ${r.status} ${await r.text()}`);
}

export function tool(mcp, agent, name, args) {
  return ok(mcp, agent, name, args);
}

// The fields of an invitation text (the prefix and URL-safe base64 of JSON).
export function readInvitation(text) {
  const prefix = "palvero-invite:";
  assert.ok(text.startsWith(prefix), text);
  return JSON.parse(Buffer.from(text.slice(prefix.length), "base64url").toString("utf8"));
}

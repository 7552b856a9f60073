// What the process-level tests share: a real `palvero server` on a free loopback port over a
// temporary data folder, started (possibly under a wrapper that limits it), killed or stopped,
// and reached through the official MCP client, fetch or a raw socket.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { connect as netConnect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

export const binDir = process.env.PALVERO_BIN_DIR ?? path.resolve("build/test/bin");
export const palvero = path.join(binDir, "palvero");
export const workspaceName = "main";

// The long form of the reliability checks (make bench): longer storms, more clients.
export const longForm = process.env.PALVERO_RELIABILITY_LONG === "1";

const healthWaitMs = 30000;
const stopWaitMs = 30000;

// The MCP client library hands its session's one abort signal to every request, so a long
// storm from one session passes Node's listener limit on that signal; the server plays no
// part in it. That one warning is dropped; every other warning is printed as before.
process.removeAllListeners("warning");
process.on("warning", (warning) => {
  if (warning.name === "MaxListenersExceededWarning" && /AbortSignal/.test(warning.message)) return;
  console.error(`${warning.name}: ${warning.message}`);
});

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A temporary home with a data folder holding the workspace "main".
export function makeHome(prefix) {
  const home = mkdtempSync(path.join(tmpdir(), `palvero-${prefix}-`));
  const dataDir = path.join(home, "data");
  const created = spawnSync(
    palvero,
    ["--no-file-log", "workspace", "create", "--data-dir", dataDir, workspaceName],
    { cwd: home, env: programEnv(home), encoding: "utf8" },
  );
  assert.equal(created.status, 0, `workspace create: ${created.stderr}`);
  homes.add(home);
  return {
    home,
    dataDir,
    workspaceDir: path.join(dataDir, "workspaces", workspaceName),
    remove: () => {
      homes.delete(home);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Environment of the programs: a home of their own and nothing of ours.
export function programEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    PALVERO_HOME: path.join(home, "palvero-home"),
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    ...extra,
  };
}

// Servers still running and homes still there when this process ends (a test timed out, the
// runner was stopped) go with it rather than being left behind.
const live = new Set();
const homes = new Set();
function leaveNothing() {
  for (const child of live) child.kill("SIGKILL");
  // A server just killed may still be finishing a write: retry until its files stay put.
  for (const home of homes) rmSync(home, { recursive: true, force: true, maxRetries: 10 });
}
process.on("exit", leaveNothing);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    leaveNothing();
    process.kill(process.pid, signal);
  });
}

// One run of `palvero server`. `wrap` turns the server's argument list into the command that
// starts it (a shell that sets a limit first, say); by default the server is started as is.
// `port` fixes the port (a restart on the port a client knows); by default a free one is taken.
// `args` are more options of `palvero server`.
export class ServerProcess {
  constructor({ home, dataDir, wrap = null, env = {}, port = null, args = [] }) {
    this.home = home;
    this.dataDir = dataDir;
    this.wrap = wrap;
    this.env = env;
    this.fixedPort = port;
    this.args = args;
    this.child = null;
  }

  async start() {
    this.port = this.fixedPort ?? (await freePort());
    this.base = `http://127.0.0.1:${this.port}`;
    const args = [
      palvero,
      "--no-file-log",
      "server",
      "--listen",
      `127.0.0.1:${this.port}`,
      "--data-dir",
      this.dataDir,
      ...this.args,
    ];
    const [cmd, ...rest] = this.wrap ? this.wrap(args) : args;
    this.stderr = "";
    this.exit = { done: false, code: null, signal: null };
    this.child = spawn(cmd, rest, {
      cwd: this.home,
      env: programEnv(this.home, this.env),
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.child.stderr.on("data", (d) => {
      this.stderr += d;
    });
    const child = this.child;
    live.add(child);
    this.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        live.delete(child);
        Object.assign(this.exit, { done: true, code, signal });
        resolve();
      });
    });
    await this.waitForHealth();
    return this;
  }

  async waitForHealth() {
    const end = Date.now() + healthWaitMs;
    let last;
    while (Date.now() < end) {
      if (this.exit.done) {
        const how = `${this.exit.code}/${this.exit.signal}`;
        throw new Error(`server exited early (${how}):\n${this.stderr}`);
      }
      try {
        const r = await fetch(`${this.base}/health`);
        if (r.ok) return;
        last = `status ${r.status}`;
      } catch (e) {
        last = e.message;
      }
      await sleep(50);
    }
    throw new Error(`server did not come up: ${last}\n${this.stderr}`);
  }

  // kill -9: no chance to finish anything.
  async kill() {
    if (!this.child || this.exit.done) return;
    this.child.kill("SIGKILL");
    await this.exited;
  }

  // The orderly stop; resolves with the exit code (null when it had to be killed).
  async stop() {
    if (!this.child) return null;
    if (!this.exit.done) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), stopWaitMs);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exit.code;
  }

  get mcpURL() {
    return new URL(`${this.base}/mcp`);
  }
}

// A request to one of the workspace's REST or file routes, for `agent` when given.
export function api(server, method, route, { agent, body, headers = {} } = {}) {
  return fetch(`${server.base}/api/v1/workspaces/${workspaceName}/${route}`, {
    method,
    headers: agent ? { "X-Palvero-Agent": agent, ...headers } : headers,
    body,
  });
}

// A registration body the store accepts for the agent.
export function registration(agent) {
  return JSON.stringify({
    client_id: sha256(agent).slice(0, 16),
    project_key: sha256("project").slice(0, 16),
  });
}

export async function connectMCP(server) {
  const client = new Client({ name: "reliability", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(server.mcpURL));
  return client;
}

export function meta(agent) {
  return { "com.palvero/workspace": workspaceName, "com.palvero/agent": agent };
}

export function callTool(client, agent, name, args, options) {
  return client.callTool({ name, arguments: args, _meta: meta(agent) }, undefined, options);
}

export function resultText(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// A tool call that must succeed: its structured content.
export async function ok(client, agent, name, args) {
  const r = await callTool(client, agent, name, args);
  assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r).slice(0, 500)}`);
  return r.structuredContent;
}

// A tool call that must fail with an error result: its text.
export async function fails(client, agent, name, args) {
  const r = await callTool(client, agent, name, args);
  assert.equal(r.isError, true, `${name}: ${JSON.stringify(r).slice(0, 500)}`);
  return resultText(r);
}

// The server still answers: the health check and a tool call of a fresh session.
export async function assertServing(server, label = "") {
  const health = await fetch(`${server.base}/health`);
  assert.equal(health.status, 200, `health ${label}`);
  assert.deepEqual(await health.json(), { status: "ok" });
  const client = await connectMCP(server);
  try {
    const overview = await ok(client, "checker", "convoq_read_overview", {});
    assert.equal(overview.path, "overview.md", label);
  } finally {
    await client.close();
  }
}

// One HTTP exchange on a fresh connection with the bytes given exactly as they are. Resolves
// with the status, the header block and the body once the reply is complete or the server
// closes the connection (status 0 when nothing came back).
export function rawExchange(port, bytes, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = netConnect(port, "127.0.0.1");
    const chunks = [];
    let settled = false;
    const done = (value, err) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      if (err) reject(err);
      else resolve(value);
    };
    const timer = setTimeout(() => done(null, new Error("no reply in time")), timeoutMs);
    const parse = () => {
      const all = Buffer.concat(chunks);
      const end = all.indexOf("\r\n\r\n");
      if (end < 0) return null;
      const head = all.subarray(0, end).toString("latin1");
      const status = Number(head.split(" ")[1]);
      const length = /\r\ncontent-length: *(\d+)/i.exec(head);
      const body = all.subarray(end + 4);
      if (length && body.length >= Number(length[1])) {
        return { status, head, body: body.subarray(0, Number(length[1])).toString() };
      }
      return { status, head, body: body.toString(), partial: true };
    };
    socket.on("data", (d) => {
      chunks.push(d);
      const r = parse();
      if (r && !r.partial) done(r);
    });
    socket.on("end", () => {
      const r = parse();
      done(r ?? { status: 0, head: "", body: "" });
    });
    socket.on("error", (err) => {
      const r = parse();
      if (r) done(r);
      else done(null, err);
    });
    socket.write(bytes);
  });
}

// A request left open: the bytes are written and the connection stays until drop(), which
// returns what the server had sent by then; received() counts those bytes meanwhile.
export function openRequest(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = netConnect(port, "127.0.0.1");
    const chunks = [];
    socket.on("data", (d) => chunks.push(d));
    socket.once("error", reject);
    socket.on("connect", () => {
      socket.on("error", () => {});
      socket.write(bytes);
      resolve({
        received: () => chunks.reduce((n, c) => n + c.length, 0),
        drop: () => {
          socket.destroy();
          return Buffer.concat(chunks);
        },
      });
    });
  });
}

// A client that goes away mid-request: writes the bytes, waits, and drops the connection.
export async function dropAfter(port, bytes, waitMs) {
  const open = await openRequest(port, bytes);
  await sleep(waitMs);
  return open.drop();
}

// Polls `condition` until it holds; fails after the bound. For states the server reaches on
// its own time, such as a waiter released after its client went away.
export async function eventually(condition, label, boundMs = 15000) {
  const end = Date.now() + boundMs;
  while (Date.now() < end) {
    if (await condition()) return;
    await sleep(50);
  }
  assert.fail(`${label}: not within ${boundMs} ms`);
}

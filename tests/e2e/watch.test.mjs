// The inbox watcher as agents run it: `palvero-client watch --session <id>` for a project
// bound to a real `palvero server` on loopback, its lines read from standard output while
// another agent posts through the server's MCP endpoint. The conversation's agent is written
// into the client home's conversation file, as a join leaves it.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import {
  binDir,
  connectMCP,
  eventually,
  makeHome,
  ok,
  programEnv,
  ServerProcess,
  sha256,
  sleep,
  workspaceName,
} from "./lib/palvero.mjs";

const palveroClient = path.join(binDir, "palvero-client");
const heldLine = "watcher already running for this session; not starting another";
const heartbeatMaxAgeMs = 15000;
const heartbeatIntervalMs = 5000;

let home;
let server;
let poster;
const projects = [];
const watchers = new Set();

before(async () => {
  home = makeHome("watch");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
  poster = await connectMCP(server);
});

after(async () => {
  for (const w of watchers) w.child.kill("SIGKILL");
  await poster?.close().catch(() => {});
  await server?.stop();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
  home?.remove();
});

// A project bound to the server whose conversation is the agent.
function makeProject(conversation, agent) {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-watch-project-")));
  projects.push(dir);
  mkdirSync(path.join(dir, ".palvero"), { mode: 0o700 });
  writeFileSync(
    path.join(dir, ".palvero", "workspace.yaml"),
    `server: "${server.base}"\nworkspace: "${workspaceName}"\n`,
    { mode: 0o600 },
  );
  const state = path.join(home.home, "palvero-home", "state", sha256(dir));
  mkdirSync(state, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(state, "conversations.json"),
    JSON.stringify({ conversations: { [conversation]: agent } }, null, 2) + "\n",
    { mode: 0o600 },
  );
  return {
    dir,
    heartbeat: path.join(state, "watch", `${sha256(conversation)}.heartbeat`),
  };
}

// One watcher process; its standard output split into lines as they come.
function startWatcher(project, conversation) {
  const child = spawn(palveroClient, ["watch", "--session", conversation], {
    cwd: project.dir,
    env: programEnv(home.home),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const w = { child, lines: [], stderr: "", exit: null };
  let partial = "";
  child.stdout.on("data", (d) => {
    partial += d;
    const parts = partial.split("\n");
    partial = parts.pop();
    w.lines.push(...parts);
  });
  child.stderr.on("data", (d) => {
    w.stderr += d;
  });
  w.exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      watchers.delete(w);
      w.exit = { code, signal };
      resolve(w.exit);
    });
  });
  watchers.add(w);
  return w;
}

async function post(recipient, content, priority = "urgent") {
  const posted = await ok(poster, "alice", "convoq_post_message", { recipient, content, priority });
  return posted.message_id;
}

function wholeLine(priority, id, content) {
  return (
    `palvero ${priority} from alice (message ${id}; its complete text follows, nothing is cut; ` +
    `acknowledge it with convoq_acknowledge_message once handled): ${JSON.stringify(content)}`
  );
}

const mtimeMs = (file) => statSync(file).mtimeMs;

test("a message posted to the agent prints its line", async () => {
  const project = makeProject("conv-print", "bob");
  const w = startWatcher(project, "conv-print");
  await eventually(() => existsSync(project.heartbeat), "heartbeat written");

  const urgent = await post("bob", 'look at "this"\nnow <b>');
  await eventually(() => w.lines.length >= 1, "urgent line printed");
  assert.deepEqual(w.lines, [wholeLine("urgent", urgent, 'look at "this"\nnow <b>')]);

  // A normal message waits for the settle time and then has its own line.
  const normal = await post("bob", "when you can", "normal");
  await eventually(() => w.lines.length >= 2, "normal line printed");
  assert.equal(w.lines[1], wholeLine("normal", normal, "when you can"));

  // An acknowledged message leaves the inbox; a new one is the only new line.
  await ok(poster, "bob", "convoq_acknowledge_message", { message_id: urgent });
  const later = await post("bob", "and this");
  await eventually(() => w.lines.length >= 3, "third line printed");
  await sleep(300);
  assert.deepEqual(w.lines.slice(2), [wholeLine("urgent", later, "and this")]);

  // An orderly end takes the heartbeat away at once.
  w.child.kill("SIGTERM");
  assert.deepEqual(await w.exited, { code: 0, signal: null }, w.stderr);
  assert.equal(existsSync(project.heartbeat), false);
});

test("a second watcher for the conversation is refused", async () => {
  const project = makeProject("conv-held", "carol");
  const first = startWatcher(project, "conv-held");
  await eventually(() => existsSync(project.heartbeat), "first watcher running");
  const second = startWatcher(project, "conv-held");
  assert.deepEqual(await second.exited, { code: 3, signal: null }, second.stderr);
  assert.deepEqual(second.lines, [heldLine]);

  // The first goes on as before.
  const id = await post("carol", "still there?");
  await eventually(() => first.lines.length >= 1, "first watcher prints");
  assert.deepEqual(first.lines, [wholeLine("urgent", id, "still there?")]);
  first.child.kill("SIGTERM");
  await first.exited;
});

test("a watcher killed with SIGKILL shows as gone within the heartbeat's age", async () => {
  const project = makeProject("conv-killed", "dave");
  const w = startWatcher(project, "conv-killed");
  await eventually(() => existsSync(project.heartbeat), "heartbeat written");
  // The heartbeat beats: its time moves on within one period.
  const firstBeat = mtimeMs(project.heartbeat);
  await eventually(
    () => mtimeMs(project.heartbeat) > firstBeat,
    "heartbeat touched again",
    heartbeatIntervalMs + 5000,
  );

  w.child.kill("SIGKILL");
  await w.exited;
  const killedAt = Date.now();
  const lastBeat = mtimeMs(project.heartbeat);
  assert.ok(killedAt - lastBeat < heartbeatIntervalMs + 1000, "fresh when killed");
  // Nobody touches it any more, so it is older than the running age at most that age after
  // the kill (the file stays: a killed process removes nothing).
  await eventually(
    () => Date.now() - mtimeMs(project.heartbeat) >= heartbeatMaxAgeMs,
    "heartbeat stale",
    heartbeatMaxAgeMs + 2000,
  );
  assert.equal(mtimeMs(project.heartbeat), lastBeat);
  assert.ok(Date.now() - killedAt <= heartbeatMaxAgeMs + 1000);

  // The lock went with the process: a new watcher starts at once.
  const next = startWatcher(project, "conv-killed");
  await eventually(() => mtimeMs(project.heartbeat) > lastBeat, "new watcher beats");
  next.child.kill("SIGTERM");
  assert.deepEqual(await next.exited, { code: 0, signal: null });
});

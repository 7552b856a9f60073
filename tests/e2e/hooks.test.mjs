// Hooks as agent applications run them: `palvero-client hook testapp` started as a process
// per event, with the test application's payloads on standard input, for a project bound to a
// real `palvero server` on loopback. The binding and the conversation store are written as a
// join leaves them; another agent writes a note through the server's MCP endpoint.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import {
  binDir,
  connectMCP,
  makeHome,
  ok,
  programEnv,
  ServerProcess,
  sha256,
  workspaceName,
} from "./lib/palvero.mjs";

// The client program with the test application's driver (no application's driver is built).
const hookClient = path.join(binDir, "palvero-client-testapp");
const conversation = "conv-e2e-alice";
const noCache = "[palvero warning: server unavailable; no cached workspace content]\n";
const stale = "[palvero warning: server unavailable; using cached workspace content]\n";

let home;
let server;
let project;

function bindProject(serverURL) {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-hooks-project-")));
  mkdirSync(path.join(dir, ".palvero"), { mode: 0o700 });
  writeFileSync(
    path.join(dir, ".palvero", "workspace.yaml"),
    `server: "${serverURL}"\nworkspace: "${workspaceName}"\n`,
    { mode: 0o600 },
  );
  const state = path.join(home.home, "palvero-home", "state", sha256(dir));
  mkdirSync(state, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(state, "conversations.json"),
    JSON.stringify({ conversations: { [conversation]: "alice" } }, null, 2) + "\n",
    { mode: 0o600 },
  );
  return dir;
}

// One hook process: the payload in, the reply out.
function hook(kind, extra = {}) {
  const payload = {
    kind,
    conversation_id: conversation,
    model: "e2e-model",
    can_inject: true,
    prompt: "carry on",
    ...extra,
  };
  const run = spawnSync(hookClient, ["hook", "testapp"], {
    cwd: project,
    env: programEnv(home.home),
    input: JSON.stringify(payload),
    encoding: "utf8",
    timeout: 30000,
  });
  assert.equal(run.status, 0, `hook ${kind}: ${run.stderr}`);
  assert.ok(run.stdout.endsWith("\n"), run.stdout);
  return JSON.parse(run.stdout);
}

before(async () => {
  home = makeHome("hooks");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
  project = bindProject(server.base);
});

after(async () => {
  await server?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
  home?.remove();
});

test("a joined conversation's hooks inject the context, then news, then nothing", async () => {
  // Session start: the whole workspace context.
  const start = hook("session-start");
  assert.match(start.context, /^\[palvero workspace: main\]\n\[palvero agent: alice\]\n\n/);
  for (const marker of [
    "[palvero workspace rules begin]",
    "[palvero overview begin]",
    "[palvero inbox begin]",
  ]) {
    assert.ok(start.context.includes(marker), `${marker} in ${start.context}`);
  }
  assert.ok(!start.context.includes("[palvero notes:"));

  // The first prompt delivers it once; the next finds nothing changed.
  assert.equal(hook("prompt-submit").context, start.context);
  assert.deepEqual(hook("prompt-submit"), {});

  // Another agent's note: the next prompt brings it, the one after brings nothing.
  const bob = await connectMCP(server);
  try {
    await ok(bob, "bob", "convoq_add_note", {
      content: "The deploy script moved to tools/deploy.",
      title: "Deploy script",
    });
  } finally {
    await bob.close();
  }
  const after = hook("prompt-submit");
  assert.match(after.context, /\[palvero notes: 1 new note from other agents since you last caught up/);
  assert.deepEqual(hook("prompt-submit"), {});

  // A tool call is attributed with the hidden arguments.
  const pre = hook("pre-tool", { tool_name: "convoq_read_overview", tool_input: { x: 1 } });
  assert.equal(pre.permission, "allow");
  assert.deepEqual(pre.updated_input, {
    x: 1,
    _convoq_conversation_id: conversation,
    _convoq_client_version: "",
    _convoq_model: "e2e-model",
  });

  // The server stopped: the cached context, marked stale.
  await server.stop();
  const down = hook("session-start");
  assert.ok(down.context.startsWith(stale + "\n[palvero workspace: main]\n"), down.context);
  assert.ok(down.context.includes("[palvero notes: 1 new note"));
});

test("without any cached snapshot a stopped server gives the no-cache warning", () => {
  const other = bindProject("http://127.0.0.1:1");
  try {
    const run = spawnSync(hookClient, ["hook", "testapp"], {
      cwd: other,
      env: programEnv(home.home),
      input: JSON.stringify({ kind: "session-start", conversation_id: conversation, can_inject: true }),
      encoding: "utf8",
    });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), { context: noCache });
  } finally {
    rmSync(other, { recursive: true, force: true });
  }
});

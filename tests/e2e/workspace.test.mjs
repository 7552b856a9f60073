// The workspace commands as a person types them: `palvero-client workspace join` binds a
// project to a real `palvero server` on loopback, `status` shows the binding and the mirror,
// a gateway of the project joins a conversation under that binding, and `leave` takes the
// binding and the conversation assignments away.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { api, binDir, makeHome, programEnv, ServerProcess, sha256, workspaceName } from "./lib/palvero.mjs";

const palveroClient = path.join(binDir, "palvero-client");

let home;
let server;
const projects = [];

function makeProject() {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-project-")));
  projects.push(dir);
  mkdirSync(path.join(dir, ".git", "info"), { recursive: true });
  return dir;
}

function workspaceCommand(project, ...args) {
  return spawnSync(palveroClient, ["--no-file-log", "workspace", ...args], {
    cwd: project,
    env: programEnv(home.home),
    encoding: "utf8",
  });
}

const bindingFile = (project) => path.join(project, ".palvero", "workspace.yaml");
const storeFile = (project) =>
  path.join(home.home, "palvero-home", "state", sha256(project), "conversations.json");

before(async () => {
  home = makeHome("workspace");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
});

after(async () => {
  await server?.stop();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
  home?.remove();
});

test("join, status and leave against the server", async () => {
  const project = makeProject();

  // The host as typed in upper case; the binding keeps the canonical spelling.
  const typed = `HTTP://LOCALHOST:${server.port}/`;
  const canonical = `http://localhost:${server.port}`;
  const joined = workspaceCommand(project, "join", "--server", typed, workspaceName);
  assert.equal(joined.status, 0, joined.stderr);
  const [first, second, rest] = joined.stdout.split("\n");
  assert.equal(first, `joined workspace ${workspaceName}`);
  assert.match(second, /^mirror: /);
  assert.equal(rest, "");
  const mirror = second.slice("mirror: ".length);
  assert.ok(existsSync(mirror), mirror);
  assert.equal(
    readFileSync(bindingFile(project), "utf8"),
    `server: "${canonical}"\nworkspace: "${workspaceName}"\n`,
  );
  assert.match(readFileSync(path.join(project, ".git", "info", "exclude"), "utf8"), /^\.palvero\/$/m);

  const { snapshot_id: id } = await (await api(server, "GET", "snapshot-id")).json();
  const status = workspaceCommand(project, "status");
  assert.equal(status.status, 0, status.stderr);
  assert.equal(
    status.stdout,
    `server: ${canonical}\nworkspace: ${workspaceName}\nmirror: ${mirror}\nsnapshot: ${id}\n`,
  );

  // A gateway of the bound project joins a conversation under the binding.
  const transport = new StdioClientTransport({
    command: palveroClient,
    args: ["mcp"],
    cwd: project,
    env: programEnv(home.home, { PALVERO_PROJECT_DIR: project }),
    stderr: "pipe",
  });
  const gateway = new Client({ name: "e2e-agent", version: "1.0.0" });
  await gateway.connect(transport);
  try {
    const r = await gateway.callTool({
      name: "convoq_join",
      arguments: { agent_name: "alice", _convoq_conversation_id: "conv-alice", _convoq_model: "e2e-model" },
    });
    assert.notEqual(r.isError, true, JSON.stringify(r).slice(0, 500));
  } finally {
    await gateway.close().catch(() => {});
  }
  assert.deepEqual(JSON.parse(readFileSync(storeFile(project), "utf8")).conversations, {
    "conv-alice": "alice",
  });

  const refused = workspaceCommand(project, "leave");
  assert.equal(refused.status, 1);
  assert.ok(existsSync(bindingFile(project)));

  const left = workspaceCommand(project, "leave", "--force");
  assert.equal(left.status, 0, left.stderr);
  assert.equal(left.stdout, "workspace binding removed\n");
  assert.ok(!existsSync(bindingFile(project)));
  assert.ok(!existsSync(storeFile(project)));
  assert.ok(!existsSync(`${storeFile(project)}.lock`));
  // The mirror stays for the next join.
  assert.ok(existsSync(mirror));

  const after = workspaceCommand(project, "status");
  assert.equal(after.status, 1);
  assert.equal(after.stdout, "");
});

test("a join of a workspace the server does not have writes no binding", () => {
  const project = makeProject();
  const r = workspaceCommand(project, "join", "--server", server.base, "other");
  assert.equal(r.status, 1);
  assert.equal(r.stdout, "");
  assert.match(r.stderr, /command failed error=refresh mirror: get snapshot ID: /);
  assert.ok(!existsSync(bindingFile(project)));
});

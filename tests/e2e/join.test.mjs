// Joining as agent applications do it: the official MCP client starts `palvero-client mcp`
// for two projects that are not bound yet, their conversations join a real `palvero server`
// on loopback through the gateway's own tools, talk to each other, fight over a name, leave,
// and keep their status and context while the server is away.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import {
  binDir,
  makeHome,
  programEnv,
  resultText,
  ServerProcess,
  sha256,
  workspaceName,
} from "./lib/palvero.mjs";

const palveroClient = path.join(binDir, "palvero-client");
const staleWarning = "[palvero warning: server unavailable; using cached workspace content]";

let home;
let server;
const projects = [];
const clients = [];

// A project folder with a git folder and no binding.
function makeProject() {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-project-")));
  projects.push(dir);
  mkdirSync(path.join(dir, ".git", "info"), { recursive: true });
  return dir;
}

async function startGateway(project) {
  const transport = new StdioClientTransport({
    command: palveroClient,
    args: ["mcp"],
    cwd: project,
    env: programEnv(home.home, { PALVERO_PROJECT_DIR: project }),
    stderr: "pipe",
  });
  const client = new Client({ name: "e2e-agent", version: "1.0.0" });
  await client.connect(transport);
  clients.push(client);
  return client;
}

// A tool call of the conversation, with the hidden identity its hooks would add.
function call(client, conversation, name, args = {}) {
  return client.callTool({
    name,
    arguments: { ...args, _convoq_conversation_id: conversation, _convoq_model: "e2e-model" },
  });
}

async function ok(client, conversation, name, args) {
  const r = await call(client, conversation, name, args);
  assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r).slice(0, 500)}`);
  return r;
}

async function fails(client, conversation, name, args) {
  const r = await call(client, conversation, name, args);
  assert.equal(r.isError, true, `${name}: ${JSON.stringify(r).slice(0, 500)}`);
  return resultText(r);
}

function assignments(project) {
  const file = path.join(home.home, "palvero-home", "state", sha256(project), "conversations.json");
  return JSON.parse(readFileSync(file, "utf8")).conversations;
}

before(async () => {
  home = makeHome("join");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  await server?.stop();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
  home?.remove();
});

test("two projects join, message, contend for a name, leave and read on while the server is away", async () => {
  const projectA = makeProject();
  const projectB = makeProject();
  const gatewayA = await startGateway(projectA);
  const gatewayB = await startGateway(projectB);

  const names = (await gatewayA.listTools()).tools.map((t) => t.name);
  for (const own of ["convoq_join", "convoq_leave", "convoq_status", "convoq_sync"]) {
    assert.ok(names.includes(own), own);
  }

  // Unbound: the name alone is not enough.
  assert.equal(
    await fails(gatewayA, "conv-alice", "convoq_join", { agent_name: "alice" }),
    "server_url and workspace are required when the project is not bound",
  );

  const joinHere = (agent, more = {}) => ({
    server_url: server.base,
    workspace: workspaceName,
    agent_name: agent,
    ...more,
  });
  const joinedA = await ok(gatewayA, "conv-alice", "convoq_join", joinHere("alice", { role: "writes" }));
  assert.match(resultText(joinedA), /^\[palvero workspace: main\]\n\[palvero agent: alice\]\n/);
  assert.equal(
    readFileSync(path.join(projectA, ".palvero", "workspace.yaml"), "utf8"),
    `server: "${server.base}"\nworkspace: "${workspaceName}"\n`,
  );
  assert.match(readFileSync(path.join(projectA, ".git", "info", "exclude"), "utf8"), /^\.palvero\/$/m);
  assert.deepEqual(assignments(projectA), { "conv-alice": "alice" });

  await ok(gatewayB, "conv-bob", "convoq_join", joinHere("bob"));

  // Alice writes to bob through her gateway; the server files it as hers in bob's inbox.
  await ok(gatewayA, "conv-alice", "convoq_post_message", { recipient: "bob", content: "hello bob" });
  const inbox = path.join(home.workspaceDir, "inbox", "bob");
  const files = readdirSync(inbox).filter((f) => f.endsWith(".md"));
  assert.equal(files.length, 1);
  const message = readFileSync(path.join(inbox, files[0]), "utf8");
  assert.match(message, /^sender: "?alice"?$/m);
  assert.match(message, /hello bob/);

  // A second conversation of the same project is refused the name, and so is one of another
  // project, by the server; with takeover the other project's conversation wins it.
  assert.equal(
    await fails(gatewayA, "conv-second", "convoq_join", { agent_name: "alice" }),
    "agent name is already assigned: alice",
  );
  assert.equal(
    await fails(gatewayB, "conv-rival", "convoq_join", { agent_name: "alice" }),
    'agent name "alice" is held by another client or project in workspace main; choose another ' +
      "name or join with takeover=true (the previous holder is not disconnected)",
  );
  assert.deepEqual(assignments(projectB), { "conv-bob": "bob" });
  await ok(gatewayB, "conv-rival", "convoq_join", { agent_name: "alice", takeover: true });
  assert.deepEqual(assignments(projectB), { "conv-bob": "bob", "conv-rival": "alice" });

  // Leaving drops the conversation's entry; the binding stays.
  const left = await ok(gatewayA, "conv-alice", "convoq_leave");
  assert.equal(resultText(left), "[palvero agent: unassigned]\n");
  assert.deepEqual(assignments(projectA), {});
  assert.ok(existsSync(path.join(projectA, ".palvero", "workspace.yaml")));
  assert.equal(
    await fails(gatewayA, "conv-alice", "convoq_leave"),
    "this conversation has no active palvero agent identity",
  );

  // With the server stopped, status and sync still answer, from the mirror.
  const fresh = await ok(gatewayB, "conv-bob", "convoq_sync");
  assert.match(resultText(fresh), /^\[palvero workspace: main\]\n\[palvero agent: bob\]\n/);
  await server.stop();
  const status = await ok(gatewayB, "conv-bob", "convoq_status");
  assert.equal(status.structuredContent.agent, "bob");
  assert.equal(status.structuredContent.bound, true);
  assert.equal(status.structuredContent.mirror.available, true);
  const stale = await ok(gatewayB, "conv-bob", "convoq_sync");
  assert.ok(resultText(stale).startsWith(`${staleWarning}\n\n[palvero workspace: main]\n`), resultText(stale));
  const later = await ok(gatewayB, "conv-bob", "convoq_status");
  assert.equal(later.structuredContent.mirror.stale, true);
  assert.match(later.structuredContent.mirror.error, /^refresh mirror: /);
});

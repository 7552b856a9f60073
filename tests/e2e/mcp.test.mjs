// The server's MCP endpoint as the official MCP client sees it: a real `palvero server` on a
// free loopback port with a temporary data folder, every tool called with good and bad
// arguments, a waiting call cancelled, and the server stopped.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const binDir = process.env.PALVERO_BIN_DIR ?? path.resolve("build/test/bin");
const palvero = path.join(binDir, "palvero");
const workspace = "main";
const validating = 'validating "arguments": ';

const allTools = [
  "convoq_acknowledge_message",
  "convoq_add_memory",
  "convoq_add_note",
  "convoq_cancel_message",
  "convoq_catch_up_notes",
  "convoq_delete_memory",
  "convoq_delete_rule",
  "convoq_list_agents",
  "convoq_list_memories",
  "convoq_list_notes",
  "convoq_list_rules",
  "convoq_list_scheduled",
  "convoq_post_message",
  "convoq_read_memory",
  "convoq_read_note",
  "convoq_read_overview",
  "convoq_read_rule",
  "convoq_search",
  "convoq_search_memories",
  "convoq_search_notes",
  "convoq_task_update",
  "convoq_update_memory",
  "convoq_update_overview",
  "convoq_update_rule",
  "convoq_wait",
];

let home;
let server;
let serverExit;
let endpoint;
const clients = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Environment of the programs: a home of their own and nothing of ours.
function env() {
  return {
    PATH: process.env.PATH,
    HOME: home,
    PALVERO_HOME: path.join(home, "palvero-home"),
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
  };
}

async function waitForHealth(base, deadlineMs) {
  const end = Date.now() + deadlineMs;
  let last;
  while (Date.now() < end) {
    if (serverExit.done) throw new Error(`server exited early: ${serverExit.stderr}`);
    try {
      const r = await fetch(`${base}/health`);
      if (r.ok) return;
      last = `status ${r.status}`;
    } catch (e) {
      last = e.message;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not come up: ${last}\n${serverExit.stderr}`);
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "palvero-mcp-e2e-"));
  const dataDir = path.join(home, "data");
  const created = spawnSync(palvero, ["workspace", "create", "--data-dir", dataDir, workspace], {
    cwd: home,
    env: env(),
    encoding: "utf8",
  });
  assert.equal(created.status, 0, `workspace create: ${created.stderr}`);

  const port = await freePort();
  server = spawn(palvero, ["server", "--listen", `127.0.0.1:${port}`, "--data-dir", dataDir], {
    cwd: home,
    env: env(),
    stdio: ["ignore", "ignore", "pipe"],
  });
  serverExit = { done: false, code: null, signal: null, stderr: "" };
  server.stderr.on("data", (d) => {
    serverExit.stderr += d;
  });
  serverExit.promise = new Promise((resolve) => {
    server.on("exit", (code, signal) => {
      Object.assign(serverExit, { done: true, code, signal });
      resolve();
    });
  });
  const base = `http://127.0.0.1:${port}`;
  await waitForHealth(base, 30000);
  endpoint = new URL(`${base}/mcp`);
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  if (server && !serverExit.done) {
    server.kill("SIGKILL");
    await serverExit.promise;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

async function connect() {
  const client = new Client({ name: "e2e", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(endpoint));
  clients.push(client);
  return client;
}

function meta(agent) {
  return { "com.palvero/workspace": workspace, "com.palvero/agent": agent };
}

function call(client, agent, name, args, options) {
  return client.callTool({ name, arguments: args, _meta: meta(agent) }, undefined, options);
}

function text(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function ok(client, agent, name, args) {
  const r = await call(client, agent, name, args);
  assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r)}`);
  assert.ok(r.structuredContent, `${name} has structured content`);
  return { text: text(r), out: r.structuredContent };
}

async function fails(client, agent, name, args) {
  const r = await call(client, agent, name, args);
  assert.equal(r.isError, true, `${name}: ${JSON.stringify(r)}`);
  return text(r);
}

test("initialises and lists the 25 tools with their schemas", async () => {
  const client = await connect();
  assert.deepEqual(client.getServerVersion(), { name: "palvero-server", version: "0.1.0" });
  const instructions = client.getInstructions();
  assert.match(instructions, /^palvero is a shared coordination workspace/);
  assert.ok(instructions.includes("convoq_acknowledge_message"));

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    allTools,
  );
  for (const t of tools) {
    assert.ok(t.description.length > 20, t.name);
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.inputSchema.additionalProperties, false, t.name);
    assert.equal(t.outputSchema.type, "object", t.name);
  }
  const post = tools.find((t) => t.name === "convoq_post_message");
  assert.deepEqual(post.inputSchema.required, ["recipient", "content"]);
  assert.equal(post.inputSchema.properties.delay.type, "string");
  const tasks = tools.find((t) => t.name === "convoq_task_update").inputSchema.properties.tasks;
  assert.equal(tasks.type, "array");
  assert.deepEqual(tasks.items.required, ["title"]);
});

test("every tool answers valid calls", async () => {
  const alice = await connect();
  const bob = await connect();
  // listTools makes the client check each structured result against its output schema.
  await alice.listTools();
  await bob.listTools();

  // Notes.
  const note = await ok(alice, "alice", "convoq_add_note", {
    content: "We build with ninja\nbecause it is fast",
    title: "Build tool",
    type: "decision",
  });
  const noteId = note.out.note_id;
  assert.equal(note.text, `Added note notes/${noteId}.md (id ${noteId}).`);
  assert.equal(note.out.author, "alice");
  const notes = await ok(alice, "alice", "convoq_list_notes", { type: "decision" });
  assert.equal(notes.out.count, 1);
  assert.match(notes.text, /^Found 1 notes\.\n- /);
  const read = await ok(bob, "bob", "convoq_read_note", { note_id: noteId });
  assert.equal(read.out.record.content, "We build with ninja\nbecause it is fast");
  assert.ok(read.text.startsWith(`[palvero note: notes/${noteId}.md]\nid: ${noteId}\n`));
  const found = await ok(bob, "bob", "convoq_search_notes", { query: "NINJA", limit: 5 });
  assert.equal(found.out.count, 1);
  assert.equal(found.out.hits[0].id, noteId);
  const caught = await ok(bob, "bob", "convoq_catch_up_notes", {});
  assert.equal(caught.out.count, 1);
  assert.ok(caught.text.endsWith("\n\nYou are caught up."));
  const again = await ok(bob, "bob", "convoq_catch_up_notes", { limit: 10 });
  assert.equal(again.text, "You are caught up: no new notes from other agents.");

  // Memories.
  const mem = await ok(alice, "alice", "convoq_add_memory", { content: "Ports: 7070 serves\nmore" });
  const memPath = mem.out.path;
  const memId = memPath.slice("memories/".length, -".md".length);
  assert.equal(mem.text, `Added memory ${memId} at ${memPath}.\nhash: ${mem.out.hash}`);
  const mems = await ok(bob, "bob", "convoq_list_memories", {});
  assert.equal(mems.out.count, 1);
  assert.equal(mems.out.memories[0].hash, mem.out.hash);
  const memRead = await ok(bob, "bob", "convoq_read_memory", { memory_id: memId });
  assert.equal(memRead.out.record.content, "Ports: 7070 serves\nmore");
  assert.equal((await ok(bob, "bob", "convoq_search_memories", { query: "7070" })).out.count, 1);
  assert.equal((await ok(bob, "bob", "convoq_search", { query: "serves" })).out.count, 1);
  const upd = await ok(bob, "bob", "convoq_update_memory", {
    memory_id: memId,
    content: "Ports: 7071 serves",
    expected_hash: mem.out.hash,
  });
  assert.equal(upd.text, `Updated ${memPath}.\nhash: ${upd.out.hash}`);
  const stale = await fails(alice, "alice", "convoq_update_memory", {
    memory_id: memId,
    content: "x",
    expected_hash: mem.out.hash,
  });
  assert.match(stale, /^document changed since it was opened/);
  const del = await ok(alice, "alice", "convoq_delete_memory", {
    memory_id: memId,
    expected_hash: upd.out.hash,
  });
  assert.equal(del.text, `Deleted memory ${memId}.`);
  assert.deepEqual(del.out, { path: memPath, hash: "" });

  // Rules and overview.
  const rules = await ok(alice, "alice", "convoq_list_rules", {});
  assert.ok(rules.out.count >= 1);
  const ruleText = "# palvero workspace rule: e2e\nRun the end-to-end tests.\n";
  const rule = await ok(alice, "alice", "convoq_update_rule", {
    rule: "90-e2e",
    content: ruleText,
    expected_hash: "",
  });
  assert.deepEqual(rule.out, { path: "rules/90-e2e.md", hash: rule.out.hash });
  const ruleRead = await ok(bob, "bob", "convoq_read_rule", { rule: "90-e2e.md" });
  assert.deepEqual(ruleRead.out, { path: "rules/90-e2e.md", content: ruleText, hash: rule.out.hash });
  assert.equal(
    ruleRead.text,
    `[palvero rule: rules/90-e2e.md]\nhash: ${rule.out.hash}\n\n${ruleText}`,
  );
  const ruleDel = await ok(bob, "bob", "convoq_delete_rule", {
    rule: "90-e2e",
    expected_hash: rule.out.hash,
  });
  assert.equal(ruleDel.text, "Deleted rules/90-e2e.md.");
  const overview = await ok(alice, "alice", "convoq_read_overview", {});
  assert.equal(overview.out.path, "overview.md");
  const newOverview = await ok(alice, "alice", "convoq_update_overview", {
    content: "# Overview\nUpdated by the e2e test.\n",
    expected_hash: overview.out.hash,
  });
  assert.equal(newOverview.text, `Updated overview.md.\nhash: ${newOverview.out.hash}`);

  // Agents and tasks.
  const published = await ok(alice, "alice", "convoq_task_update", {
    tasks: [{ title: "Write tests", status: "doing", detail: "The e2e suite" }, { title: "Ship" }],
  });
  assert.equal(
    published.text,
    "Your task list is published:\n- [doing] Write tests (with detail)\n- [todo] Ship\n",
  );
  assert.equal(published.out.agent, "alice");
  const agents = await ok(bob, "bob", "convoq_list_agents", {});
  assert.equal(agents.out.count, agents.out.agents.length);
  assert.match(agents.text, /^Found \d+ agents\.\n/);
  const cleared = await ok(alice, "alice", "convoq_task_update", { tasks: [] });
  assert.equal(cleared.text, "Your task list is cleared.");

  // Messages: now, later, listing, cancelling, waiting and acknowledging.
  const posted = await ok(alice, "alice", "convoq_post_message", { recipient: "bob", content: "hi" });
  const messageId = posted.out.message_id;
  assert.deepEqual(posted.out, {
    message_id: messageId,
    recipient: "bob",
    sender: "alice",
    kind: "info",
    priority: "normal",
  });
  assert.equal(posted.text, `Posted message ${messageId} to bob.`);
  const later = await ok(alice, "alice", "convoq_post_message", {
    recipient: "bob",
    content: "later",
    kind: "task",
    priority: "urgent",
    delay: "90m",
  });
  assert.match(later.out.deliver_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  assert.match(later.text, / \(in 1h30m0s\)\. Cancel it with convoq_cancel_message\.$/);
  const scheduled = await ok(alice, "alice", "convoq_list_scheduled", {});
  assert.equal(scheduled.out.count, 1);
  assert.equal(scheduled.out.messages[0].id, later.out.message_id);
  assert.equal(
    await fails(bob, "bob", "convoq_cancel_message", { message_id: later.out.message_id }),
    "only the sender can cancel a scheduled message",
  );
  const cancelled = await ok(alice, "alice", "convoq_cancel_message", {
    message_id: later.out.message_id,
  });
  assert.deepEqual(cancelled.out, { message_id: later.out.message_id, archived: false });

  const waited = await ok(bob, "bob", "convoq_wait", { timeout_seconds: 5 });
  assert.equal(waited.out.timed_out, false);
  assert.equal(waited.out.count, 1);
  assert.equal(waited.out.messages[0].id, messageId);
  assert.ok(waited.text.startsWith("1 unacknowledged message(s)."));
  assert.ok(waited.text.endsWith("\n[palvero inbox end]\n"));
  const acked = await ok(bob, "bob", "convoq_acknowledge_message", { message_id: messageId });
  assert.deepEqual(acked.out, { message_id: messageId, archived: true });
  assert.equal(acked.text, `Acknowledged message ${messageId}.`);

  const empty = await ok(bob, "bob", "convoq_wait", { timeout_seconds: 1 });
  assert.deepEqual(empty.out.count, 0);
  assert.equal(empty.out.timed_out, true);
  assert.equal(
    empty.text,
    "No messages arrived within 1 seconds. Call convoq_wait again to keep listening.",
  );
});

test("invalid arguments and identities come back as error results", async () => {
  const client = await connect();
  const bad = [
    ["convoq_read_note", {}],
    ["convoq_add_note", { title: "no content" }],
    ["convoq_add_note", { content: "x", author: "mallory" }],
    ["convoq_search", { query: "x", limit: "many" }],
    ["convoq_search_notes", { query: "x", limit: 2.5 }],
    ["convoq_search_memories", {}],
    ["convoq_catch_up_notes", { limit: true }],
    ["convoq_list_notes", { since: 5 }],
    ["convoq_list_agents", { agent: ["a"] }],
    ["convoq_list_memories", { extra: 1 }],
    ["convoq_read_memory", {}],
    ["convoq_add_memory", {}],
    ["convoq_update_memory", { memory_id: "x", content: "y" }],
    ["convoq_delete_memory", { memory_id: "x" }],
    ["convoq_list_rules", { rule: "x" }],
    ["convoq_read_rule", {}],
    ["convoq_update_rule", { rule: "x", content: "y" }],
    ["convoq_delete_rule", { expected_hash: "" }],
    ["convoq_read_overview", { path: "x" }],
    ["convoq_update_overview", { content: "x" }],
    ["convoq_post_message", { content: "x" }],
    ["convoq_list_scheduled", { sender: "x" }],
    ["convoq_cancel_message", {}],
    ["convoq_acknowledge_message", { message_id: 1 }],
    ["convoq_wait", { timeout_seconds: "soon" }],
    ["convoq_task_update", { tasks: [{ status: "todo" }] }],
  ];
  const named = new Set(bad.map(([name]) => name));
  assert.deepEqual([...named].sort(), allTools);
  for (const [name, args] of bad) {
    const t = await fails(client, "alice", name, args);
    assert.ok(t.startsWith(validating), `${name}: ${t}`);
  }

  // Store errors are error results with the store's text.
  assert.equal(
    await fails(client, "alice", "convoq_list_agents", { agent: "nobody" }),
    'agent "nobody" is not registered in this workspace',
  );
  assert.equal(
    await fails(client, "alice", "convoq_post_message", {
      recipient: "bob",
      content: "x",
      delay: "1h",
      deliver_at: "2030-01-01T00:00:00Z",
    }),
    "give deliver_at or delay, not both",
  );

  // The identity comes from _meta alone.
  const noMeta = await client.callTool({ name: "convoq_list_notes", arguments: {} });
  assert.equal(noMeta.isError, true);
  assert.equal(text(noMeta), 'missing or invalid _meta["com.palvero/workspace"]');
  const team = await client.callTool({
    name: "convoq_list_notes",
    arguments: {},
    _meta: meta("team"),
  });
  assert.equal(team.isError, true);
  assert.ok(text(team).startsWith("invalid trusted actor: "), text(team));
});

test("a waiting convoq_wait ends when the client cancels it", async () => {
  const carol = await connect();
  const controller = new AbortController();
  const waiting = call(carol, "carol", "convoq_wait", { timeout_seconds: 90 }, {
    signal: controller.signal,
    timeout: 120000,
  });
  await new Promise((r) => setTimeout(r, 300));
  controller.abort("no longer needed");
  await assert.rejects(waiting);

  // The session goes on: the next wait sees a message posted meanwhile.
  const dave = await connect();
  await ok(dave, "dave", "convoq_post_message", { recipient: "carol", content: "still there?" });
  const next = await ok(carol, "carol", "convoq_wait", { timeout_seconds: 30 });
  assert.equal(next.out.timed_out, false);
  assert.equal(next.out.messages[0].content, "still there?");
});

test("a browser page of another origin cannot reach /mcp", async () => {
  const body = JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "page", version: "1" },
    },
  });
  const post = (origin) =>
    new Promise((resolve, reject) => {
      const headers = {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Content-Length": Buffer.byteLength(body),
      };
      if (origin) headers.Origin = origin;
      const req = request(endpoint, { method: "POST", headers }, (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      });
      req.on("error", reject);
      req.end(body);
    });
  assert.equal(await post("http://evil.example"), 403);
  assert.equal(await post("http://localhost:9"), 403);
  assert.equal(await post(endpoint.origin), 200);
  assert.equal(await post(""), 200);
});

test("the server stops cleanly", async () => {
  for (const c of clients.splice(0)) await c.close();
  server.kill("SIGTERM");
  await serverExit.promise;
  assert.equal(serverExit.code, 0, serverExit.stderr);
});

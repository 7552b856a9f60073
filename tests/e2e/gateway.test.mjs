// The gateway as agent applications run it: `palvero-client mcp` started by the official MCP
// client's stdio transport for a project bound to a real `palvero server` on loopback. The
// conversation's agent is written into the client home's conversation file, as a join leaves
// it; the binding is written in its file form.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import {
  binDir,
  eventually,
  freePort,
  makeHome,
  programEnv,
  resultText,
  ServerProcess,
  sha256,
  workspaceName,
} from "./lib/palvero.mjs";

const palveroClient = path.join(binDir, "palvero-client");
const joined = "conv-joined";
const notJoined =
  "this conversation has not joined an palvero workspace; call convoq_join first";
// How long the gateway waits for its first connection before it serves the application.
const firstConnectBoundMs = 3000;

let home;
let server;
const projects = [];
const clients = [];

// A project folder bound to the server URL, whose conversation `joined` is agent "alice".
function makeProject(serverURL) {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-project-")));
  projects.push(dir);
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
    JSON.stringify({ conversations: { [joined]: "alice" } }, null, 2) + "\n",
    { mode: 0o600 },
  );
  return dir;
}

// The gateway for the project, started and initialised by the official client.
async function startGateway(project) {
  const transport = new StdioClientTransport({
    command: palveroClient,
    args: ["mcp"],
    cwd: project,
    env: programEnv(home.home, { PALVERO_PROJECT_DIR: project }),
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => {
    stderr += d;
  });
  const client = new Client({ name: "e2e-agent", version: "1.0.0" });
  const started = Date.now();
  await client.connect(transport);
  const initializeMs = Date.now() - started;
  clients.push(client);
  return { client, transport, initializeMs, stderr: () => stderr };
}

function clientLog(name) {
  return readFileSync(path.join(home.home, "palvero-home", "logs", name), "utf8");
}

function gatewayLog(transport) {
  return clientLog(`gateway-p${transport.pid}.log`);
}

// The gateway's own tools, beside the server's.
const localTools = new Set([
  "convoq_join",
  "convoq_leave",
  "convoq_status",
  "convoq_sync",
  "convoq_list_files",
  "convoq_search_files",
  "convoq_read_file",
  "convoq_create_file",
  "convoq_update_file",
  "convoq_delete_file",
]);
const fileTools = [...localTools].filter((n) => n.endsWith("_file") || n.endsWith("_files"));

async function allToolNames(client) {
  const names = [];
  let cursor;
  do {
    const page = await client.listTools(cursor ? { cursor } : {});
    names.push(...page.tools.map((t) => t.name));
    cursor = page.nextCursor;
  } while (cursor);
  return names.sort();
}

// The server tools the gateway advertises.
async function toolNames(client) {
  return (await allToolNames(client)).filter((n) => !localTools.has(n));
}

function readOverview(client, conversation) {
  return client.callTool({
    name: "convoq_read_overview",
    arguments: { _convoq_conversation_id: conversation },
  });
}

before(async () => {
  home = makeHome("gateway");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  await server?.stop();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
  home?.remove();
});

test("a bound gateway lists and forwards, and survives a server restart", async () => {
  const project = makeProject(server.base);
  const { client, transport } = await startGateway(project);

  assert.deepEqual(client.getServerVersion(), { name: "palvero", version: "v0.1.0" });
  const instructions = client.getInstructions();
  assert.match(instructions, /^palvero is a shared coordination workspace/);
  assert.match(instructions, /palvero-client skill/);

  const names = await toolNames(client);
  assert.equal(names.length, 25);
  assert.ok(names.includes("convoq_read_overview"));

  // A conversation with an agent reaches the server under that agent.
  const overview = await readOverview(client, joined);
  assert.notEqual(overview.isError, true, JSON.stringify(overview));
  assert.equal(overview.structuredContent.path, "overview.md");

  // A conversation without one gets the not-joined text, and nothing reaches the server.
  const refused = await readOverview(client, "conv-unknown");
  assert.equal(refused.isError, true);
  assert.equal(resultText(refused), notJoined);

  // The server goes away and comes back on the same port with none of its sessions: the next
  // call works again without restarting the gateway.
  await server.stop();
  server = await new ServerProcess({
    home: home.home,
    dataDir: home.dataDir,
    port: server.port,
  }).start();
  const again = await readOverview(client, joined);
  assert.notEqual(again.isError, true, JSON.stringify(again));
  assert.equal(again.structuredContent.path, "overview.md");
  assert.match(gatewayLog(transport), /gateway reconnected after tool failure tool=convoq_read_overview/);
  // The agent's own log tells the story of its call.
  assert.match(
    clientLog(`${workspaceName}.alice.log`),
    /gateway proxy retried after reconnect conv=\w+ agent=alice tool=convoq_read_overview/,
  );

  const pid = transport.pid;
  await client.close();
  await eventually(
    () => /gateway exit reason=stdin closed/.test(clientLog(`gateway-p${pid}.log`)),
    "the gateway ends when its input closes",
  );
});

test("the tool list is complete before the server is reached and after", async () => {
  const port = await freePort();
  const project = makeProject(`http://127.0.0.1:${port}`);
  const { client, transport } = await startGateway(project);
  assert.equal((await toolNames(client)).length, 25);
  const early = await readOverview(client, joined);
  assert.equal(early.isError, true);
  assert.equal(resultText(early), "remote MCP is not connected; reconnect the gateway");

  // The server appears where the binding points; the background retry finds it.
  const late = await new ServerProcess({ home: home.home, dataDir: home.dataDir, port }).start();
  try {
    await eventually(
      () => /gateway background reconnect succeeded/.test(gatewayLog(transport)),
      "the background retry connects",
      20000,
    );
    assert.equal((await toolNames(client)).length, 25);
    const overview = await readOverview(client, joined);
    assert.notEqual(overview.isError, true, JSON.stringify(overview));
  } finally {
    await client.close();
    await late.stop();
  }
});

test("a server that never answers does not hold up initialize", async () => {
  // Connections are accepted and then nothing is said.
  const held = [];
  const silent = createServer((socket) => held.push(socket));
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  try {
    const project = makeProject(`http://127.0.0.1:${silent.address().port}`);
    const { client, initializeMs } = await startGateway(project);
    // The first attempt's bound, and some room for starting a sanitized program.
    assert.ok(initializeMs < firstConnectBoundMs + 5000, `initialize took ${initializeMs} ms`);
    assert.equal((await toolNames(client)).length, 25);
    await client.close();
  } finally {
    for (const s of held) s.destroy();
    silent.close();
  }
});

test("the file tools move shared files through the gateway", async () => {
  const project = makeProject(server.base);
  const { client } = await startGateway(project);
  for (const t of fileTools) assert.ok((await allToolNames(client)).includes(t), t);
  const call = (name, args, conversation = joined) =>
    client.callTool({ name, arguments: { ...args, _convoq_conversation_id: conversation } });

  writeFileSync(path.join(project, "report.txt"), "numbers\n");
  const created = await call("convoq_create_file", {
    path: "~team/reports/r.txt",
    local_path: "report.txt",
  });
  assert.notEqual(created.isError, true, JSON.stringify(created));
  assert.match(resultText(created), /^created ~team\/reports\/r\.txt\nsize: 8 bytes\n/);

  const listed = await call("convoq_list_files", { path: "~team/" });
  assert.match(resultText(listed), /^1 file\(s\) \(scope all, prefix ~team\/\):\n~team\/reports\/r\.txt  8 bytes/);

  // Saved below the project's .palvero/files by default, verified by its digest.
  const read = await call("convoq_read_file", { path: "~team/reports/r.txt" });
  const saved = path.join(project, ".palvero", "files", "team", "reports", "r.txt");
  assert.match(resultText(read), new RegExp(`^saved ~team/reports/r\\.txt to ${saved}\n`));
  assert.match(resultText(read), new RegExp(`sha256: ${sha256("numbers\n")} \\(verified\\)`));
  assert.equal(readFileSync(saved, "utf8"), "numbers\n");
  const again = await call("convoq_read_file", { path: "~team/reports/r.txt" });
  assert.equal(again.isError, true);
  assert.equal(resultText(again), `${saved} already exists; pass overwrite: true to replace it`);

  const inline = await call("convoq_read_file", { path: "~team/reports/r.txt", inline: true });
  assert.match(resultText(inline), /\ncontent:\nnumbers\n$/);

  // A file of three chunks (8, 8 and 4 MiB) goes up and comes back whole.
  const big = Buffer.alloc(20 * 1024 * 1024);
  for (let i = 0; i < big.length; i += 4) big.writeUInt32LE(Math.imul(i, 2654435761) >>> 0, i);
  writeFileSync(path.join(project, "big.bin"), big);
  const up = await call("convoq_create_file", { path: "~team/big.bin", local_path: "big.bin" });
  assert.notEqual(up.isError, true, JSON.stringify(up));
  assert.match(resultText(up), /^created ~team\/big\.bin\nsize: .* \(20971520 bytes\)\n/);
  const down = await call("convoq_read_file", { path: "~team/big.bin", save_to: "back.bin" });
  assert.notEqual(down.isError, true, JSON.stringify(down));
  assert.match(resultText(down), new RegExp(`sha256: ${sha256(big)} \\(verified\\)`));
  assert.ok(readFileSync(path.join(project, "back.bin")).equals(big));

  // Nothing of the client home goes out.
  const key = await call("convoq_create_file", {
    path: "~alice/key",
    local_path: path.join(home.home, "palvero-home", "state"),
  });
  assert.equal(key.isError, true);
  assert.match(resultText(key), /lies in the palvero client home/);

  const refused = await call("convoq_list_files", {}, "conv-unknown");
  assert.equal(refused.isError, true);
  assert.equal(resultText(refused), notJoined);
  await client.close();
});

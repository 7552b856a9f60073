// Bad input over HTTP and MCP against one real server: oversized bodies, broken JSON, wrong
// types, paths that try to leave their folder, links planted in the data folder, unknown MCP
// sessions and clients that go away mid-request. Each gets its error, and after each the
// health check answers and a normal tool call works.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  readdirSync,
  renameSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import path from "node:path";

import {
  ServerProcess,
  api,
  assertServing,
  callTool,
  connectMCP,
  dropAfter,
  eventually,
  fails,
  longForm,
  makeHome,
  ok,
  openRequest,
  rawExchange,
  registration,
  sha256,
  workspaceName,
} from "./lib/palvero.mjs";

const chunkSize = 8388608;
const serverBodyLimit = 10 * 1024 * 1024;
const protocolVersion = "2025-06-18";
const ws = `/api/v1/workspaces/${workspaceName}`;

let home;
let server;
let client;

before(async () => {
  home = makeHome("input");
  server = await new ServerProcess(home).start();
  client = await connectMCP(server);
});

after(async () => {
  await client?.close().catch(() => {});
  await server?.kill();
  home?.remove();
});

// A workspace route as the agent "prober" by default; agent "" sends no agent header.
function route(method, rest, { agent = "prober", ...options } = {}) {
  return api(server, method, rest, { agent, ...options });
}

// The server may close the connection of an oversized body before the client has sent it
// all; the client then sees the connection go instead of the reply.
function assertClosedEarly(err) {
  assert.match(String(err.cause?.code ?? err), /ECONNRESET|EPIPE|UND_ERR_SOCKET/, String(err));
}

async function json(response) {
  return { status: response.status, body: await response.json() };
}

// One message to /mcp as raw bytes within a session of its own.
async function mcpSession() {
  const r = await fetch(server.mcpURL, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion, capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    }),
  });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  return r.headers.get("mcp-session-id");
}

function mcpPost(session, body, method = "POST") {
  const headers = {
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
    "MCP-Protocol-Version": protocolVersion,
  };
  if (session) headers["Mcp-Session-Id"] = session;
  return fetch(server.mcpURL, { method, headers, body });
}

function metaOf(agent) {
  return { "com.palvero/workspace": workspaceName, "com.palvero/agent": agent };
}

function toolCall(id, name, args, agent = "prober") {
  return JSON.stringify({
    jsonrpc: "2.0",
    id,
    method: "tools/call",
    params: { name, arguments: args, _meta: metaOf(agent) },
  });
}

async function startUpload(agent, target, size, hash = sha256(Buffer.alloc(size, 1))) {
  const body = JSON.stringify({ path: target, size, sha256: hash });
  const r = await json(await route("POST", "uploads", { agent, body }));
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.upload_id;
}

test("oversized bodies are refused with their texts", async () => {
  // A registration past its 16 KiB, though valid JSON.
  const oversized = JSON.stringify({ role: "r".repeat(20 * 1024) });
  const reg = await json(await route("POST", "agents/bigbody", { body: oversized }));
  assert.deepEqual(reg, { status: 400, body: { error: "invalid registration body" } });
  const roster = await json(await route("GET", "roster"));
  assert.ok(!roster.body.agents.some((a) => a.name === "bigbody"), "nothing was registered");

  // A chunk one byte past the chunk size, and one past the server's body limit.
  const id = await startUpload("prober", "~prober/big.bin", 9 * 1024 * 1024);
  const over = await json(
    await route("PUT", `uploads/${id}?offset=0`, { body: Buffer.alloc(chunkSize + 1, 1) }),
  );
  assert.deepEqual(over, {
    status: 413,
    body: { error: `a chunk may hold at most ${chunkSize} bytes` },
  });
  const huge = Buffer.alloc(serverBodyLimit + 2 * 1024 * 1024, 1);
  const cut = await route("PUT", `uploads/${id}?offset=0`, { body: huge }).catch((e) => e);
  if (cut instanceof Response) {
    assert.equal(cut.status, 413);
    await cut.arrayBuffer();
  } else {
    assertClosedEarly(cut);
  }
  const progress = await json(await route("GET", `uploads/${id}`));
  assert.equal(progress.body.offset, 0, "no oversized chunk was recorded");

  // An upload start past the 64 KiB that JSON bodies are read to.
  const longStart = JSON.stringify({
    path: "~prober/x",
    size: 1,
    sha256: "a".repeat(64),
    message: "m".repeat(70000),
  });
  const start = await json(await route("POST", "uploads", { body: longStart }));
  assert.equal(start.status, 400);
  assert.match(start.body.error, /^invalid JSON body: /);

  // An MCP message past the server's limit, within a live session that then goes on.
  const session = await mcpSession();
  const big = toolCall(7, "convoq_add_note", { content: "n".repeat(serverBodyLimit + 1024) });
  const refused = await mcpPost(session, big).catch((e) => e);
  if (refused instanceof Response) {
    assert.equal(refused.status, 413);
    assert.equal((await refused.json()).error.message, "Request body too large");
  } else {
    assertClosedEarly(refused);
  }
  const next = await mcpPost(session, toolCall(8, "convoq_list_notes", {}));
  assert.equal(next.status, 200);
  const listed = (await next.json()).result.structuredContent;
  assert.equal(listed.count, 0, "the big note was not added");
  await assertServing(server, "after oversized bodies");
});

test("broken JSON and wrong types get their errors", async () => {
  const session = await mcpSession();
  const deep = "[".repeat(100000) + "]".repeat(100000);
  const rpc = (id, method, params) => JSON.stringify({ jsonrpc: "2.0", id, method, params });
  const [before, after] = toolCall(12, "convoq_add_note", { content: "@" }).split("@");
  const parseError = (r) => r.error.code === -32700;
  const invalidParams = (r) => r.error.code === -32602;
  const toolError = (text) => (r) => r.result.isError && r.result.content[0].text === text;
  const validation = (r) =>
    r.result.isError && r.result.content[0].text.startsWith('validating "arguments": ');
  const cases = [
    // [what, body, status, check of the JSON-RPC reply]
    ["broken JSON", '{"jsonrpc":"2.0","id":2,"method":"tools/call",', 400, parseError],
    ["nesting past any sense", deep, 400, parseError],
    [
      "deep nesting in an argument",
      toolCall(3, "convoq_add_note", { content: "x" }).replace('"x"', deep),
      400,
      parseError,
    ],
    [
      "a batch",
      `[${toolCall(4, "convoq_list_notes", {})}]`,
      400,
      (r) => r.error.code === -32600,
    ],
    ["params not an object", rpc(5, "tools/call", "x"), 400, invalidParams],
    ["tool name a number", rpc(6, "tools/call", { name: 6, arguments: {} }), 200, invalidParams],
    ["an unknown tool", toolCall(7, "convoq_no_such_tool", {}), 200, invalidParams],
    [
      "arguments an array",
      toolCall(8, "convoq_add_note", [1, 2]),
      200,
      toolError('validating "arguments": expected object, got array'),
    ],
    ["content an object", toolCall(9, "convoq_add_note", { content: { a: 1 } }), 200, validation],
    ["tasks a string", toolCall(10, "convoq_task_update", { tasks: "all" }), 200, validation],
    [
      "_meta an array",
      rpc(11, "tools/call", { name: "convoq_list_notes", arguments: {}, _meta: [1] }),
      200,
      toolError('missing or invalid _meta["com.palvero/workspace"]'),
    ],
    [
      "invalid UTF-8 in a string",
      Buffer.concat([Buffer.from(before), Buffer.from([0xff, 0xfe]), Buffer.from(after)]),
      400,
      parseError,
    ],
  ];
  for (const [what, body, status, check] of cases) {
    const r = await mcpPost(session, body);
    const reply = await r.json();
    assert.equal(r.status, status, `${what}: ${JSON.stringify(reply).slice(0, 300)}`);
    assert.ok(check(reply), `${what}: ${JSON.stringify(reply).slice(0, 300)}`);
  }

  const id = await startUpload("prober", "~prober/typed.bin", 4);
  const badRegistration = { error: "invalid registration body" };
  const badBody = /^invalid JSON body: /;
  const badOffset = { error: "offset must be a byte count" };
  const patch = "files?path=~prober/typed.bin";
  const agent = "agents/typed";
  const http = [
    // [what, method, route, body, the reply wanted]
    ["registration cut short", "POST", agent, '{"role":', badRegistration],
    ["registration of the wrong type", "POST", agent, '{"listening":"yes"}', badRegistration],
    ["registration with an unknown key", "POST", agent, '{"nickname":"t"}', badRegistration],
    ["registration nested deep", "POST", agent, "[".repeat(16000), badRegistration],
    ["upload start not an object", "POST", "uploads", "[[[[", badBody],
    ["upload size a text", "POST", "uploads", '{"path":"~prober/x","size":"5"}', badBody],
    ["patch cut short", "PATCH", patch, '{"expected_hash":', badBody],
    ["patch readers a number", "PATCH", patch, '{"expected_hash":"a","readers":5}', badBody],
    ["chunk offset a word", "PUT", `uploads/${id}?offset=first`, "abcd", badOffset],
    ["chunk offset negative", "PUT", `uploads/${id}?offset=-1`, "abcd", badOffset],
  ];
  for (const [what, method, target, body, want] of http) {
    const r = await json(await route(method, target, { body }));
    assert.equal(r.status, 400, `${what}: ${JSON.stringify(r.body)}`);
    if (want instanceof RegExp) assert.match(r.body.error, want, what);
    else assert.deepEqual(r.body, want, what);
  }
  await assertServing(server, "after broken bodies");
});

test("paths that try to leave their folder are refused", async () => {
  writeFileSync(path.join(home.home, "secret.txt"), "secretword outside the data folder\n");
  const http = [
    // [raw request target, agent header]
    [`${ws}/files/content?path=~team/../../../secret.txt`, "prober"],
    [`${ws}/files/content?path=~team%2F..%2F..%2F..%2Fsecret.txt`, "prober"],
    [`${ws}/files/content?path=~team/a%00b`, "prober"],
    [`${ws}/files/content?path=/etc/passwd`, "prober"],
    [`${ws}/files/content?path=~..%2Fsecret.txt`, "prober"],
    [`${ws}/agents/a%00b/events?wait=0`, ""],
    [`${ws}/agents/..%2F..%2Fx/events?wait=0`, ""],
    [`/api/v1/workspaces/%2e%2e/snapshot`, ""],
    [`/api/v1/workspaces/ma%00in/snapshot`, ""],
    [`/api/v1/workspaces/${workspaceName}/../${workspaceName}/snapshot`, ""],
    [`/api/v1/workspaces/${workspaceName}%2Fsnapshot`, ""],
    [`${ws}/uploads/..%2F..%2Fsecret`, "prober"],
    [`${ws}/uploads/..`, "prober"],
  ];
  for (const [target, agent] of http) {
    const head = agent ? `X-Palvero-Agent: ${agent}\r\n` : "";
    const r = await rawExchange(
      server.port,
      `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${head}Connection: close\r\n\r\n`,
    );
    assert.equal(r.status, 400, `${target}: ${r.body}`);
    assert.ok(!r.body.includes("secretword"), target);
  }

  const tools = [
    ["convoq_read_note", { note_id: "../../../secret" }],
    ["convoq_read_note", { note_id: "01ARZ3NDEKTSV4RRFFQ69G5FAV\u0000" }],
    ["convoq_read_memory", { memory_id: "../notes/x" }],
    ["convoq_read_rule", { rule: "../overview" }],
    ["convoq_read_rule", { rule: "../../../../secret.txt" }],
    ["convoq_update_rule", { rule: "../escape", content: "# x\n", expected_hash: "" }],
    ["convoq_delete_rule", { rule: "..", expected_hash: "" }],
    ["convoq_acknowledge_message", { message_id: "../../notes/x" }],
    ["convoq_cancel_message", { message_id: "\u0000" }],
    ["convoq_post_message", { recipient: "../escape", content: "x" }],
    ["convoq_list_agents", { agent: "../agents" }],
  ];
  for (const [name, args] of tools) {
    const text = await fails(client, "prober", name, args);
    assert.ok(!text.includes("secretword"), `${name}: ${text}`);
  }
  assert.ok(!existsSync(path.join(home.workspaceDir, "escape.md")));
  assert.ok(!existsSync(path.join(home.workspaceDir, "inbox", "..", "escape")));
  await assertServing(server, "after path escapes");
});

test("links planted in the data folder are not followed", async () => {
  const root = home.workspaceDir;
  const outside = path.join(home.home, "outside");
  mkdirSync(path.join(outside, "home"), { recursive: true });
  mkdirSync(path.join(outside, "inbox"), { recursive: true });
  const planted = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  writeFileSync(
    path.join(outside, "note.md"),
    "---\nid: 01ARZ3NDEKTSV4RRFFQ69G5FAV\nauthor: mallory\n---\nsecretword in a note\n",
  );
  writeFileSync(path.join(outside, "home", "secret.txt"), "secretword in a file\n");
  writeFileSync(
    path.join(outside, "inbox", `${planted}.md`),
    `---\nid: ${planted}\nsender: mallory\nrecipient: linked\n---\nsecretword in a message\n`,
  );

  // A note file that is a link, a files home that is a link, an inbox that is a link.
  const linkedNote = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  symlinkSync(path.join(outside, "note.md"), path.join(root, "notes", `${linkedNote}.md`));
  mkdirSync(path.join(root, "files"), { recursive: true });
  symlinkSync(path.join(outside, "home"), path.join(root, "files", "linked"));
  mkdirSync(path.join(root, "inbox"), { recursive: true });
  symlinkSync(path.join(outside, "inbox"), path.join(root, "inbox", "linked"));
  try {
    const read = await callTool(client, "prober", "convoq_read_note", { note_id: linkedNote });
    assert.equal(read.isError, true, JSON.stringify(read));
    assert.ok(!JSON.stringify(read).includes("secretword"));
    // A listing that meets the link leaves it out rather than reading through it, and the
    // rest of the folder is listed.
    const notes = JSON.stringify(await ok(client, "prober", "convoq_list_notes", {}));
    assert.ok(!notes.includes("secretword") && !notes.includes(linkedNote), notes);
    for (const [name, args] of [
      ["convoq_search", { query: "secretword" }],
      ["convoq_search_notes", { query: "secretword" }],
      ["convoq_catch_up_notes", {}],
    ]) {
      const r = await callTool(client, "prober", name, args);
      assert.ok(!JSON.stringify(r).includes("secretword"), `${name}: ${JSON.stringify(r)}`);
    }

    // The linked home: not listed, not served, not written through.
    const listed = await route("GET", "files?scope=all", { agent: "linked" });
    assert.ok(!(await listed.text()).includes("secret.txt"));
    const secret = "files/content?path=~linked/secret.txt";
    const content = await route("GET", secret, { agent: "linked" });
    assert.equal(content.status, 404, "download through a link");
    assert.deepEqual(await content.json(), { error: "~linked/secret.txt does not exist" });
    const start = await route("POST", "uploads", {
      agent: "linked",
      body: JSON.stringify({ path: "~linked/planted.txt", size: 1, sha256: sha256("p") }),
    });
    const state = await start.json();
    if (start.status === 200) {
      await route("PUT", `uploads/${state.upload_id}?offset=0`, { agent: "linked", body: "p" });
      const done = await route("POST", `uploads/${state.upload_id}/complete`, { agent: "linked" });
      assert.ok(done.status >= 400, `completion through a link: ${done.status}`);
      await done.arrayBuffer();
    }
    assert.deepEqual(readdirSync(path.join(outside, "home")), ["secret.txt"], "nothing outside");

    // The linked inbox: posts refused, nothing listed from outside, nothing written there.
    const post = await callTool(client, "prober", "convoq_post_message", {
      recipient: "linked",
      content: "x",
    });
    assert.equal(post.isError, true, JSON.stringify(post));
    const events = await route("GET", "agents/linked/events?wait=0", { agent: "" });
    assert.ok(!(await events.text()).includes("secretword"));
    assert.deepEqual(readdirSync(path.join(outside, "inbox")), [`${planted}.md`]);
    const ack = await callTool(client, "linked", "convoq_acknowledge_message", {
      message_id: planted,
    });
    assert.equal(ack.isError, true, JSON.stringify(ack));
    assert.ok(existsSync(path.join(outside, "inbox", `${planted}.md`)), "nothing moved in");
  } finally {
    rmSync(path.join(root, "notes", `${linkedNote}.md`));
    rmSync(path.join(root, "files", "linked"));
    rmSync(path.join(root, "inbox", "linked"));
  }

  // Record folders that are links to a folder outside: every write that needs one is refused
  // and nothing lands outside.
  const posted = await ok(client, "prober", "convoq_post_message", {
    recipient: "archiver",
    content: "x",
  });
  await startUpload("prober", "~prober/first.bin", 1); // makes the uploads folder
  const uploadTo = (target) => () => {
    const body = JSON.stringify({ path: target, size: 1, sha256: sha256("u") });
    return route("POST", "uploads", { body });
  };
  const folders = [
    [
      "archive",
      () =>
        callTool(client, "archiver", "convoq_acknowledge_message", {
          message_id: posted.message_id,
        }),
    ],
    ["memories", () => callTool(client, "prober", "convoq_add_memory", { content: "m" })],
    ["tasks", () => callTool(client, "prober", "convoq_task_update", { tasks: [{ title: "t" }] })],
    ["agents", () => route("POST", "agents/linkedagent", { body: registration("linkedagent") })],
    [".convoq/uploads", uploadTo("~prober/u")],
    ["files", uploadTo("~team/t")],
  ];
  for (const [folder, write] of folders) {
    const full = path.join(root, folder);
    const away = path.join(outside, `folder-${folder.replace("/", "-")}`);
    mkdirSync(away);
    mkdirSync(full, { recursive: true });
    rmSync(`${full}.real`, { recursive: true, force: true });
    renameSync(full, `${full}.real`);
    symlinkSync(away, full);
    try {
      const r = await write();
      const refused = r instanceof Response ? r.status >= 400 : r.isError === true;
      const shown = r instanceof Response ? `${r.status} ${await r.text()}` : JSON.stringify(r);
      assert.ok(refused, `a write through the linked ${folder}: ${shown}`);
      assert.deepEqual(readdirSync(away), [], `nothing written through the linked ${folder}`);
    } finally {
      rmSync(full);
      renameSync(`${full}.real`, full);
    }
  }
  await assertServing(server, "after planted links");
});

test("unknown and ended MCP sessions are refused", async () => {
  const list = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" });
  const cases = [
    ["no session", null, "POST", list, 400],
    ["an unknown session", "0123456789abcdef", "POST", list, 404],
    ["a session id with odd bytes", "../../x", "POST", list, 404],
    ["deleting an unknown session", "0123456789abcdef", "DELETE", undefined, 404],
    ["a stream request", "0123456789abcdef", "GET", undefined, 405],
  ];
  for (const [what, session, method, body, status] of cases) {
    const r = await mcpPost(session, body, method);
    assert.equal(r.status, status, what);
    await r.arrayBuffer();
  }
  const session = await mcpSession();
  const ended = await mcpPost(session, undefined, "DELETE");
  assert.equal(ended.status, 204);
  const after = await mcpPost(session, list);
  assert.equal(after.status, 404, "an ended session stays ended");
  await after.arrayBuffer();
  await assertServing(server, "after unknown sessions");
});

test("clients that go away mid-request leave the server serving", async () => {
  const rounds = longForm ? 50 : 3;
  const file = Buffer.alloc(4 * 1024 * 1024, 9);
  const stored = await startUpload("prober", "~prober/download.bin", file.length, sha256(file));
  for (let offset = 0; offset < file.length; offset += chunkSize) {
    const part = file.subarray(offset, offset + chunkSize);
    const r = await route("PUT", `uploads/${stored}?offset=${offset}`, { body: part });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
  }
  const done = await route("POST", `uploads/${stored}/complete`);
  assert.equal(done.status, 200);
  await done.arrayBuffer();
  const session = await mcpSession();
  const chunkTarget = await startUpload("prober", "~prober/cut.bin", 1024);
  for (const agent of ["poller", "waiter"]) {
    const r = await route("POST", `agents/${agent}`, { body: registration(agent) });
    assert.equal(r.status, 204);
  }
  const view = (await json(await route("GET", "agents/poller/events?wait=0"))).body.view_id;
  const listening = async (agent) => {
    const roster = await json(await route("GET", "roster"));
    return roster.body.agents.find((a) => a.name === agent)?.listening === true;
  };

  const host = "Host: 127.0.0.1\r\n";
  const agentHead = "X-Palvero-Agent: prober\r\n";
  const mcpHead =
    "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
    `MCP-Protocol-Version: ${protocolVersion}\r\nMcp-Session-Id: ${session}\r\n`;
  const waitCall = toolCall(40, "convoq_wait", { timeout_seconds: 60 }, "waiter");
  const pollRequest =
    `GET ${ws}/agents/poller/events?wait=60&since=${view} HTTP/1.1\r\n${host}\r\n`;
  const waitRequest =
    `POST /mcp HTTP/1.1\r\n${host}${mcpHead}Content-Length: ${waitCall.length}\r\n\r\n${waitCall}`;
  const download =
    `GET ${ws}/files/content?path=~prober/download.bin HTTP/1.1\r\n${host}${agentHead}`;
  const cases = [
    ["mid-header", `GET /health HTTP/1.1\r\n${host}X-Half: `],
    [
      "mid-body of a registration",
      `POST ${ws}/agents/halfway HTTP/1.1\r\n${host}Content-Length: 5000\r\n\r\n{"role":"`,
    ],
    [
      "mid-body of an MCP call",
      `POST /mcp HTTP/1.1\r\n${host}${mcpHead}Content-Length: 9000\r\n\r\n{"jsonrpc":"2.0",`,
    ],
    [
      "mid-chunk of an upload",
      `PUT ${ws}/uploads/${chunkTarget}?offset=0 HTTP/1.1\r\n${host}${agentHead}` +
        `Content-Length: 1024\r\n\r\n${"c".repeat(500)}`,
    ],
    ["mid-long-poll", pollRequest],
    ["mid-wait tool call", waitRequest],
    ["mid-download", `${download}\r\n`],
    ["mid-ranged download", `${download}Range: bytes=100-\r\n\r\n`],
  ];
  for (let round = 0; round < rounds; round++) {
    for (const [what, bytes] of cases) {
      if (!what.includes("download")) {
        await dropAfter(server.port, bytes, 100);
        continue;
      }
      // Dropped once the reply is under way.
      const open = await openRequest(server.port, bytes);
      await eventually(() => open.received() > 0, `${what} begun`);
      assert.match(open.drop().toString("latin1", 0, 12), /^HTTP\/1\.1 20[06]/, what);
    }
    // Nothing of a cut request took effect, and everything is served as before.
    const progress = await json(await route("GET", `uploads/${chunkTarget}`));
    assert.equal(progress.body.offset, 0, "a chunk cut off mid-body was not recorded");
    const roster = await json(await route("GET", "roster"));
    assert.ok(!roster.body.agents.some((a) => a.name === "halfway"));
    const whole = await route("GET", "files/content?path=~prober/download.bin");
    assert.equal(whole.status, 200);
    assert.equal(sha256(Buffer.from(await whole.arrayBuffer())), sha256(file));
    await assertServing(server, `after disconnects, round ${round}`);
  }

  // A parked long poll and a waiting tool call keep their agent listening while their client
  // is there, and let go of it when the client goes away.
  for (const [agent, request] of [["poller", pollRequest], ["waiter", waitRequest]]) {
    const open = await openRequest(server.port, request);
    await eventually(() => listening(agent), `${agent} listening`);
    const got = open.drop();
    assert.equal(got.length, 0, `${agent} was answered early: ${got}`);
    await eventually(async () => !(await listening(agent)), `${agent} released`);
  }

  // The poller and the waiter that went away wake nothing: a message to each is delivered to
  // whoever asks next.
  for (const agent of ["poller", "waiter"]) {
    const args = { recipient: agent, content: `for ${agent}` };
    await ok(client, "prober", "convoq_post_message", args);
  }
  const poll = await json(await fetch(`${server.base}${ws}/agents/poller/events?wait=0`));
  assert.deepEqual(poll.body.messages.map((m) => m.content), ["for poller"]);
  const waited = await ok(client, "waiter", "convoq_wait", { timeout_seconds: 30 });
  assert.equal(waited.timed_out, false);
  assert.deepEqual(waited.messages.map((m) => m.content), ["for waiter"]);
});

test("the server stops cleanly after all of it", async () => {
  await client.close();
  client = null;
  assert.equal(await server.stop(), 0, server.stderr);
});

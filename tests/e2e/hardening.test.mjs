// The running server against what a probe of it found: leftovers of writes cut off by a
// crash, a page that rebinds a foreign name to this machine, clients that hold memory with
// sessions, trickled bodies or fat inboxes, an agent that squats the file quota, and request
// text that tries to forge log lines. Each is checked the way it was found: on the real
// process, over its sockets, with its memory read from /proc.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { connect as netConnect } from "node:net";
import { hostname } from "node:os";
import path from "node:path";

import {
  ServerProcess,
  api,
  callTool,
  connectMCP,
  eventually,
  makeHome,
  ok,
  openRequest,
  rawExchange,
  registration,
  sha256,
  sleep,
  workspaceName,
} from "./lib/palvero.mjs";

const ws = `/api/v1/workspaces/${workspaceName}`;
const protocolVersion = "2025-06-18";
const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

// The memory the sanitizers hold back for their own checks is no memory of the server's: a
// small quarantine keeps the figures read from /proc about the server.
const smallQuarantine = {
  ASAN_OPTIONS: [
    process.env.ASAN_OPTIONS,
    "quarantine_size_mb=8",
    "thread_local_quarantine_size_kb=64",
  ]
    .filter(Boolean)
    .join(":"),
};

// The server process's resident memory now and at most, in MiB.
function memory(server) {
  const status = readFileSync(`/proc/${server.child.pid}/status`, "utf8");
  const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status)[1]);
  return { rss: kib("VmRSS") / 1024, peak: kib("VmHWM") / 1024 };
}

// A request with the Host (and Origin) given, on a connection of its own.
function withHost(server, method, target, host, { body = "", origin = null, headers = {} } = {}) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${host}`, "Connection: close"];
  if (origin) lines.push(`Origin: ${origin}`);
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  return rawExchange(server.port, `${lines.join("\r\n")}\r\n\r\n${body}`);
}

function initializeBody(clientInfo) {
  return JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion, capabilities: {}, clientInfo },
  });
}

async function newSession(server, clientInfo = { name: "probe", version: "1" }) {
  const r = await fetch(server.mcpURL, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: initializeBody(clientInfo),
  });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  return r.headers.get("mcp-session-id");
}

async function ping(server, session) {
  const r = await fetch(server.mcpURL, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Mcp-Session-Id": session,
      "MCP-Protocol-Version": protocolVersion,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }),
  });
  await r.arrayBuffer();
  return r.status;
}

// A message file as the store writes it, placed by hand.
function messageFile(id, recipient, content) {
  return (
    `---\nid: ${id}\nsender: builder\nrecipient: ${recipient}\nkind: info\npriority: normal\n` +
    `created_at: "2026-03-01T09:30:00Z"\n---\n${content}`
  );
}

// IDs that sort in the order given.
function ulid(n) {
  return `01J${String(n).padStart(23, "0")}`;
}

const leftoverName = (target) => `.${target}.tmp-0123456789abcdef`;
const leftoverPattern = /^\..+\.tmp-[0-9a-f]{16}$/;

function leftoversIn(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).filter((n) => leftoverPattern.test(n));
}

const long = { timeout: 300000 };

async function register(server, agent) {
  const r = await api(server, "POST", `agents/${agent}`, { body: registration(agent) });
  assert.equal(r.status, 204, await r.text());
}

test("a torn leftover, planted or left by SIGKILL, never fails the workspace", long, async (t) => {
  const home = makeHome("leftover");
  const root = home.workspaceDir;
  let server = await new ServerProcess(home).start();
  try {
    await register(server, "writer");
    const client = await connectMCP(server);
    await ok(client, "builder", "convoq_post_message", { recipient: "writer", content: "hello" });
    await client.close();

    // A cut inside a character, in the folders a write may be cut off in, and one file that
    // is no UTF-8 at all.
    const torn = Buffer.concat([
      Buffer.from("---\nid: x\n---\nhalf "),
      Buffer.from("€").subarray(0, 2),
    ]);
    writeFileSync(path.join(root, "notes", leftoverName(`${ulid(9)}.md`)), torn);
    writeFileSync(path.join(root, "inbox", "writer", leftoverName(`${ulid(9)}.md`)), torn);
    writeFileSync(path.join(root, leftoverName("overview.md")), torn);
    writeFileSync(path.join(root, "notes", "bad.md"), Buffer.from([0x62, 0x61, 0x64, 0xff]));

    for (let round = 0; round < 3; round++) {
      for (const [route, agent] of [
        ["snapshot", ""],
        ["snapshot-id", "writer"],
        ["agents/writer/events?wait=0", ""],
      ]) {
        const r = await api(server, "GET", route, { agent });
        const text = await r.text();
        assert.equal(r.status, 200, `${route}: ${text}`);
        const body = JSON.parse(text);
        if (route === "snapshot") {
          const paths = body.files.map((f) => f.path);
          assert.ok(!paths.some((p) => p.includes(".tmp-")), paths.join(" "));
          assert.ok(!paths.includes("notes/bad.md"));
          assert.ok(paths.includes("overview.md"));
        }
        if (route.startsWith("agents/")) assert.equal(body.messages.length, 1);
      }
    }
    const skipped = server.stderr
      .split("\n")
      .filter((l) => l.includes("skipped file") && l.includes("notes/bad.md"));
    assert.equal(skipped.length, 1, "the bad file is logged once");

    // Writes of large notes cut off by SIGKILL, round after round: whatever they leave, the
    // next start removes it before it serves, and the workspace is served whole.
    const big = "€".repeat(300000); // 900 kB, under the record limit; cuts fall inside characters
    let seen = 0;
    let captured = null; // the first leftover a kill left, as it was
    for (let round = 0; round < 6; round++) {
      const clients = await Promise.all([0, 1, 2, 3].map(() => connectMCP(server)));
      const stop = { done: false };
      const writers = clients.map(async (c, i) => {
        for (let n = 0; !stop.done; n++) {
          try {
            await callTool(c, `bulk${i}`, "convoq_add_note", { content: `${big} ${round} ${n}` });
          } catch {
            return;
          }
        }
      });
      await sleep(150 + 60 * round);
      stop.done = true;
      await server.kill();
      await Promise.all(writers);
      for (const c of clients) await c.close().catch(() => {});
      const left = leftoversIn(path.join(root, "notes"));
      seen += left.length;
      if (left.length > 0 && !captured) {
        captured = { name: left[0], bytes: readFileSync(path.join(root, "notes", left[0])) };
      }

      server = await new ServerProcess(home).start();
      assert.deepEqual(leftoversIn(path.join(root, "notes")), [], "removed at the start");
      assert.deepEqual(leftoversIn(root), []);
      for (const route of ["snapshot", "snapshot-id"]) {
        const r = await api(server, "GET", route, { agent: "writer" });
        const text = await r.text();
        assert.equal(r.status, 200, `${route} after round ${round}: ${text.slice(0, 300)}`);
      }
    }
    t.diagnostic(`leftovers found after the kills: ${seen}`);

    // One planted while the server runs, as a kill left it when one did, is passed over too.
    const again = captured ?? { name: leftoverName(`${ulid(8)}.md`), bytes: torn };
    writeFileSync(path.join(root, "notes", again.name), again.bytes);
    const r = await api(server, "GET", "snapshot-id", { agent: "writer" });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
  } finally {
    await server.kill();
    home.remove();
  }
});

test("a foreign Host reaches no route, whatever the Origin", async () => {
  const home = makeHome("rebind");
  const server = await new ServerProcess(home).start();
  try {
    const own = `127.0.0.1:${server.port}`;
    await register(server, "owner");
    const content = "shared bytes";
    const start = await api(server, "POST", "uploads", {
      agent: "owner",
      body: JSON.stringify({
        path: "~owner/kept.txt",
        size: content.length,
        sha256: sha256(content),
      }),
    });
    const { upload_id: upload } = await start.json();
    await api(server, "PUT", `uploads/${upload}?offset=0`, { agent: "owner", body: content });
    const completed = await api(server, "POST", `uploads/${upload}/complete`, { agent: "owner" });
    assert.equal(completed.status, 200);
    const open = await (
      await api(server, "POST", "uploads", {
        agent: "owner",
        body: JSON.stringify({ path: "~owner/open.txt", size: 1, sha256: sha256("x") }),
      })
    ).json();

    const foreign = `evil.example:${server.port}`;
    const { client_id, project_key: key } = JSON.parse(registration("owner"));
    const owner = { client_id, key };
    const another = { path: "~owner/x", size: 1, sha256: sha256("x") };
    const agent = { "X-Palvero-Agent": "owner" };
    const routes = [
      ["GET", "/health"],
      [
        "POST",
        "/mcp",
        {
          body: initializeBody({ name: "page", version: "1" }),
          headers: { "Content-Type": "application/json", Accept: "application/json" },
        },
      ],
      ["GET", "/admin/"],
      ["GET", "/favicon.ico"],
      ["GET", "/api/v1/clients/linux-amd64/manifest.json"],
      ["GET", `${ws}/snapshot`],
      ["GET", `${ws}/snapshot-id`, { headers: agent }],
      ["GET", `${ws}/roster`],
      ["POST", `${ws}/agents/intruder`, { body: registration("intruder") }],
      ["DELETE", `${ws}/agents/owner?client_id=${owner.client_id}&project_key=${owner.key}`],
      ["GET", `${ws}/agents/owner/events?wait=0`],
      ["GET", `${ws}/files`, { headers: agent }],
      ["GET", `${ws}/files/content?path=~owner/kept.txt`, { headers: agent }],
      [
        "DELETE",
        `${ws}/files?path=~owner/kept.txt&expected_hash=${sha256(content)}`,
        { headers: agent },
      ],
      ["POST", `${ws}/uploads`, { headers: agent, body: JSON.stringify(another) }],
      ["GET", `${ws}/uploads/${open.upload_id}`, { headers: agent }],
      ["PUT", `${ws}/uploads/${open.upload_id}?offset=0`, { headers: agent, body: "x" }],
      ["POST", `${ws}/uploads/${open.upload_id}/complete`, { headers: agent }],
    ];
    for (const [method, target, options = {}] of routes) {
      for (const origin of [null, `http://${foreign}`]) {
        const r = await withHost(server, method, target, foreign, { ...options, origin });
        assert.equal(r.status, 421, `${method} ${target} origin=${origin}: ${r.head}\n${r.body}`);
        assert.match(r.body, /is not a name of this server/);
      }
    }
    // Nothing was read, changed or removed.
    const roster = await (await api(server, "GET", "roster")).json();
    assert.deepEqual(roster.agents.map((a) => a.name), ["owner"]);
    const kept = await api(server, "GET", "files/content?path=~owner/kept.txt", { agent: "owner" });
    assert.equal(await kept.text(), content);
    const progress = await api(server, "GET", `uploads/${open.upload_id}`, { agent: "owner" });
    assert.equal((await progress.json()).offset, 0);

    // The server's own names still reach it.
    const ours = [own, "localhost", "[::1]", hostname()].map((h) =>
      h.includes(":") && !h.startsWith("[") ? h : `${h}:${server.port}`,
    );
    for (const host of ours) {
      const r = await withHost(server, "GET", "/health", host);
      assert.equal(r.status, 200, `${host}: ${r.head}`);
    }
  } finally {
    await server.kill();
    home.remove();
  }
});

test("sessions stay small and bounded in number", long, async (t) => {
  const home = makeHome("sessions");
  const server = await new ServerProcess({ ...home, env: smallQuarantine }).start();
  try {
    await newSession(server);
    const before = memory(server);
    // 150 sessions that each send 4 MiB of client name held 700 MiB.
    const huge = "n".repeat(4 * MiB);
    const fat = [];
    for (let i = 0; i < 150; i++) fat.push(await newSession(server, { name: huge, version: "1" }));
    const after = memory(server);
    t.diagnostic(`150 sessions with 4 MiB names: ${after.rss - before.rss} MiB`);
    assert.ok(after.rss - before.rss < 200, `huge names took ${after.rss - before.rss} MiB`);
    assert.equal(await ping(server, fat[149]), 200);

    // Past the cap of live sessions the idlest end; their clients get 404 and start again.
    const first = await newSession(server);
    const ids = [];
    for (let i = 0; i < 4200; i += 8) {
      ids.push(...(await Promise.all(Array.from({ length: 8 }, () => newSession(server)))));
    }
    assert.equal(await ping(server, first), 404, "the idlest session ended");
    assert.equal(await ping(server, ids[ids.length - 1]), 200);
    const many = memory(server);
    t.diagnostic(`4,300 sessions: ${many.rss - before.rss} MiB`);
    assert.ok(many.rss - before.rss < 250, `4,300 sessions took ${many.rss - before.rss} MiB`);
  } finally {
    await server.kill();
    home.remove();
  }
});

test("trickled and stalled bodies are cut in time while /health answers", long, async (t) => {
  const home = makeHome("trickle");
  const server = await new ServerProcess({ ...home, env: smallQuarantine }).start();
  try {
    // The soft limit of open files is the hard one.
    const limits = readFileSync(`/proc/${server.child.pid}/limits`, "utf8");
    const files = /^Max open files\s+(\d+|unlimited)\s+(\d+|unlimited)/m.exec(limits);
    assert.equal(files[1], files[2], limits);

    const start = await api(server, "POST", "uploads", {
      agent: "slow",
      body: JSON.stringify({ path: "~slow/big.bin", size: 8 * MiB, sha256: sha256("x") }),
    });
    const { upload_id: upload } = await start.json();
    const head =
      `PUT ${ws}/uploads/${upload}?offset=0 HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
      `X-Palvero-Agent: slow\r\nContent-Length: ${8 * MiB}\r\n\r\n`;
    const before = memory(server);
    // One that sends its header and stalls, and 200 that trickle a byte every two seconds.
    const stalled = await openRequest(server.port, head);
    const socks = await Promise.all(
      Array.from({ length: 200 }, () => new Promise((resolve, reject) => {
        const s = netConnect(server.port, "127.0.0.1");
        s.on("error", () => {});
        s.once("connect", () => {
          s.write(head);
          resolve(s);
        });
        s.once("error", reject);
      })),
    );
    const trickle = setInterval(() => {
      for (const s of socks) if (!s.destroyed) s.write("x");
    }, 2000);
    const closed = socks.map((s) => new Promise((resolve) => s.once("close", resolve)));
    try {
      // Meanwhile every other client is served at once.
      for (let i = 0; i < 5; i++) {
        const health = await fetch(`${server.base}/health`);
        assert.equal(health.status, 200);
        await health.arrayBuffer();
        await sleep(500);
      }
      const held = memory(server);
      t.diagnostic(`200 trickled bodies: ${held.rss - before.rss} MiB`);
      assert.ok(held.rss - before.rss < 100, `trickled bodies held ${held.rss - before.rss} MiB`);
      await Promise.race([Promise.all(closed), sleep(25000)]);
      assert.ok(socks.every((s) => s.destroyed || s.readableEnded), "every trickled body was cut");
    } finally {
      clearInterval(trickle);
      for (const s of socks) s.destroy();
    }
    await eventually(() => stalled.received() > 0, "the stalled body's reply", 20000);
    const reply = stalled.drop().toString();
    assert.match(reply, /^HTTP\/1\.1 408 /);
    // Nothing of it was recorded.
    const progress = await api(server, "GET", `uploads/${upload}`, { agent: "slow" });
    assert.equal((await progress.json()).offset, 0);
  } finally {
    await server.kill();
    home.remove();
  }
});

test("a fat workspace and inbox are served without a copy per request", long, async (t) => {
  const home = makeHome("fat");
  const root = home.workspaceDir;
  // Ten messages of 4 MiB each, put in the inbox by hand (a client can no longer post them).
  mkdirSync(path.join(root, "inbox", "reader"), { recursive: true });
  const body = "é".repeat(2 * MiB);
  for (let i = 0; i < 10; i++) {
    const id = ulid(i + 1);
    writeFileSync(path.join(root, "inbox", "reader", `${id}.md`), messageFile(id, "reader", body));
  }
  const server = await new ServerProcess({ ...home, env: smallQuarantine }).start();
  try {
    const client = await connectMCP(server);
    const refused = await callTool(client, "builder", "convoq_post_message", {
      recipient: "reader",
      content: "x".repeat(MiB + 1),
    });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "message content is larger than the 1 MiB limit");
    const note = await callTool(client, "builder", "convoq_add_note", {
      content: "x".repeat(MiB + 1),
    });
    assert.equal(note.content[0].text, "note content is larger than the 1 MiB limit");
    await client.close();

    const before = memory(server);
    // The watcher's polls, one after the other, and snapshots of the workspace side by side.
    for (let i = 0; i < 5; i++) {
      const r = await api(server, "GET", "agents/reader/events?wait=0");
      const reply = await r.json();
      assert.equal(reply.messages.length, 10);
      assert.equal(reply.messages[9].content, body);
    }
    const snapshots = await Promise.all(
      Array.from({ length: 8 }, async () => {
        const r = await api(server, "GET", "snapshot");
        return (await r.json()).files.length;
      }),
    );
    assert.ok(snapshots.every((n) => n === snapshots[0] && n >= 11), snapshots.join(","));
    const after = memory(server);
    const grew = after.peak - before.peak;
    t.diagnostic(`polls and snapshots of a 40 MiB inbox: peak ${grew} MiB higher`);
    // Before: about 1.3 GiB for every poll of a 90 MiB inbox, and a copy of the workspace
    // for every snapshot in flight.
    assert.ok(grew < 350, `the polls and snapshots peaked ${grew} MiB higher`);
  } finally {
    await server.kill();
    home.remove();
  }
});

test("a second agent can upload while the first holds its share", async () => {
  const home = makeHome("quota");
  const server = await new ServerProcess(home).start();
  try {
    const startUpload = (agent, target, size) =>
      api(server, "POST", "uploads", {
        agent,
        body: JSON.stringify({ path: target, size, sha256: sha256(`${target}`) }),
      });
    // Header-only uploads of 1 GiB: the share of one agent is reached at the third.
    for (const name of ["a", "b"]) {
      assert.equal((await startUpload("hog", `~hog/${name}`, GiB)).status, 200);
    }
    const third = await startUpload("hog", "~hog/c", GiB);
    assert.equal(third.status, 413);
    assert.deepEqual(await third.json(), {
      error:
        "the open uploads of hog hold 2.0 GiB, and one agent's may hold at most 2.5 GiB together",
    });
    // However small, at most 16 open at once.
    for (let i = 2; i < 16; i++) {
      assert.equal((await startUpload("hog", `~hog/e${i}`, 0)).status, 200);
    }
    const more = await startUpload("hog", "~hog/one-more", 0);
    assert.equal(more.status, 429);
    await more.arrayBuffer();

    // Another agent is not held back.
    assert.equal((await startUpload("fair", "~fair/big", GiB)).status, 200);
    const content = "fair bytes";
    const start = await api(server, "POST", "uploads", {
      agent: "fair",
      body: JSON.stringify({
        path: "~fair/small.txt",
        size: content.length,
        sha256: sha256(content),
      }),
    });
    assert.equal(start.status, 200);
    const { upload_id: id } = await start.json();
    const chunk = await api(server, "PUT", `uploads/${id}?offset=0`, {
      agent: "fair",
      body: content,
    });
    assert.equal(chunk.status, 200);
    const done = await api(server, "POST", `uploads/${id}/complete`, { agent: "fair" });
    assert.equal(done.status, 200, await done.text());
  } finally {
    await server.kill();
    home.remove();
  }
});

test("request text forges no log line; small protocol edges", async () => {
  const home = makeHome("forge");
  const debug = (args) => [args[0], "--debug", ...args.slice(1)];
  const server = await new ServerProcess({ ...home, wrap: debug }).start();
  try {
    const host = `127.0.0.1:${server.port}`;
    const forged = await rawExchange(
      server.port,
      `GET /x%0d%0a12:00:00%20ERROR%20forged%20line HTTP/1.1\r\nHost: ${host}\r\n` +
        "Connection: close\r\n\r\n",
    );
    assert.equal(forged.status, 404);
    await eventually(() => server.stderr.includes("forged line"), "the request's log record");
    const lines = server.stderr.split("\n");
    assert.ok(!lines.some((l) => l.startsWith("12:00:00 ERROR forged")), server.stderr);
    const escaped = "path=/x\\r\\n12:00:00 ERROR forged line";
    assert.ok(lines.some((l) => l.includes(escaped)), server.stderr);

    // An empty line before the request line is ignored.
    const leading = await rawExchange(
      server.port,
      `\r\nGET /health HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`,
    );
    assert.equal(leading.status, 200);
    // A wait too long to parse is the longest wait, not a bad one.
    const r = await api(server, "GET", "agents/waiter/events?wait=99999999999999999999");
    assert.equal(r.status, 200, await r.text());
  } finally {
    await server.kill();
    home.remove();
  }
});

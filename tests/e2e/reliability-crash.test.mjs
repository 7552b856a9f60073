// The server killed with SIGKILL in the middle of a storm of writes from many MCP sessions at
// once, and started again on the same data folder: every write it acknowledged is there and
// readable, nothing on disk is torn, a temporary file of a write in flight is never taken for
// a record, the workspace database opens with its events searchable, and the server goes on
// serving. PALVERO_RELIABILITY_LONG=1 runs more rounds with more clients.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, lstatSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import {
  ServerProcess,
  api,
  callTool,
  connectMCP,
  longForm,
  makeHome,
  ok,
  registration,
  resultText,
  sha256,
  sleep,
} from "./lib/palvero.mjs";

const clientCount = longForm ? 32 : 16;
const rounds = longForm ? 5 : 2;
// Acknowledged writes of one round before the kill.
const writesPerRound = longForm ? 2000 : 240;

const recordName = /^[0-7][0-9A-HJKMNP-TV-Z]{25}\.md$/;
const tempName = /^\..+\.tmp-[0-9a-f]+$/;

const agents = Array.from({ length: clientCount }, (_, i) => `storm${String(i).padStart(2, "0")}`);

// Front matter and body of one record file, or null when it is not whole.
function parseRecord(bytes) {
  const text = bytes.toString("utf8");
  if (!text.startsWith("---\n")) return null;
  const end = text.indexOf("\n---\n");
  if (end < 0) return null;
  const fields = {};
  for (const line of text.slice(4, end).split("\n")) {
    const colon = line.indexOf(": ");
    if (colon < 0) return null;
    let value = line.slice(colon + 2);
    if (value.startsWith('"') && value.endsWith('"')) value = JSON.parse(value);
    fields[line.slice(0, colon)] = value;
  }
  return { fields, body: text.slice(end + 5) };
}

// Every whole record of one folder by ID; temporary files are counted apart and anything else
// fails the test.
function readFolder(dir) {
  const records = new Map();
  let temps = 0;
  if (!existsSync(dir)) return { records, temps };
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (tempName.test(name)) {
      temps++;
      continue;
    }
    assert.match(name, recordName, `unexpected entry ${full}`);
    assert.ok(lstatSync(full).isFile(), `${full} is not a regular file`);
    const bytes = readFileSync(full);
    const record = parseRecord(bytes);
    assert.ok(record, `${full} is not a whole record:\n${bytes.toString().slice(0, 300)}`);
    assert.equal(record.fields.id ?? name.slice(0, -3), name.slice(0, -3), full);
    records.set(name.slice(0, -3), { ...record, hash: sha256(bytes) });
  }
  return { records, temps };
}

// What the test sent and what the server acknowledged, across every round.
class Ledger {
  constructor() {
    this.notes = new Map(); // id -> content, acknowledged
    this.noteTexts = new Set(); // every note content sent
    this.memories = new Map(); // id -> { owner, versions: [content], confirmed, hash }
    this.memoryTexts = new Set();
    this.messages = new Map(); // id -> { recipient, content }, acknowledged posts
    this.scheduled = new Map(); // id -> { sender, content }, acknowledged, due in an hour
    this.messageTexts = new Set();
    this.acked = new Set(); // acknowledgements the server confirmed
    this.ackSent = new Set(); // acknowledgements sent, confirmed or not
    this.tasks = new Map(); // agent -> { versions: [title], confirmed }
    this.writes = 0;
  }
}

function content(kind, agent, round, n) {
  // Some records are large, so a kill often lands while one is being written.
  const filler = n % 5 === 0 ? "\n" + `${kind} filler line ${n} of ${agent}.`.repeat(600) : "";
  return `${kind} ${agent} round${round} number ${n} stormword${round}${filler}`;
}

// One client's part of the storm: posts (some scheduled an hour ahead), notes, memories added
// and updated, task lists, acknowledgements, until the round is over or the server is gone.
async function storm(client, agent, index, round, ledger, stop) {
  let memory = null;
  for (let n = 0; !stop.done; n++) {
    try {
      switch (n % 5) {
        case 0: {
          const recipient = agents[(index + 1 + n) % agents.length];
          const text = content("message", agent, round, n);
          ledger.messageTexts.add(text);
          if (n % 3 === 0) {
            const args = { recipient, content: text, delay: "1h" };
            const out = await ok(client, agent, "convoq_post_message", args);
            ledger.scheduled.set(out.message_id, { sender: agent, content: text });
            break;
          }
          const out = await ok(client, agent, "convoq_post_message", { recipient, content: text });
          ledger.messages.set(out.message_id, { recipient, content: text });
          break;
        }
        case 1: {
          const text = content("note", agent, round, n);
          ledger.noteTexts.add(text);
          const out = await ok(client, agent, "convoq_add_note", { content: text, title: `n${n}` });
          ledger.notes.set(out.note_id, text);
          break;
        }
        case 2: {
          const text = content("memory", agent, round, n);
          ledger.memoryTexts.add(text);
          if (memory === null || n % 12 === 2) {
            const out = await ok(client, agent, "convoq_add_memory", { content: text });
            const id = out.path.slice("memories/".length, -".md".length);
            memory = { owner: agent, versions: [text], confirmed: 0, hash: out.hash };
            ledger.memories.set(id, memory);
            memory.id = id;
          } else {
            memory.versions.push(text);
            const out = await ok(client, agent, "convoq_update_memory", {
              memory_id: memory.id,
              content: text,
              expected_hash: memory.hash,
            });
            memory.confirmed = memory.versions.length - 1;
            memory.hash = out.hash;
          }
          break;
        }
        case 3: {
          const title = `task ${n} of ${agent} in round ${round}`;
          const list = ledger.tasks.get(agent) ?? { versions: [], confirmed: -1 };
          ledger.tasks.set(agent, list);
          list.versions.push(title);
          await ok(client, agent, "convoq_task_update", { tasks: [{ title, status: "doing" }] });
          list.confirmed = list.versions.length - 1;
          break;
        }
        default: {
          const mine = [...ledger.messages].find(
            ([id, m]) => m.recipient === agent && !ledger.ackSent.has(id),
          );
          if (!mine) continue;
          ledger.ackSent.add(mine[0]);
          const args = { message_id: mine[0] };
          const out = await ok(client, agent, "convoq_acknowledge_message", args);
          assert.equal(out.archived, true);
          ledger.acked.add(mine[0]);
        }
      }
      ledger.writes++;
    } catch (err) {
      if (stop.done) return; // the kill cut the call off: it was never acknowledged
      throw err;
    }
  }
}

// The data folder after a kill, checked against what was acknowledged; brings the ledger in
// line with the writes that were in flight.
function checkDisk(root, ledger) {
  const notes = readFolder(path.join(root, "notes"));
  for (const [id, r] of notes.records) {
    assert.ok(ledger.noteTexts.has(r.body), `note ${id} holds bytes nobody sent`);
  }
  for (const [id, text] of ledger.notes) {
    assert.equal(notes.records.get(id)?.body, text, `acknowledged note ${id}`);
  }

  const memories = readFolder(path.join(root, "memories"));
  for (const [id, r] of memories.records) {
    assert.ok(ledger.memoryTexts.has(r.body), `memory ${id} holds bytes nobody sent`);
  }
  for (const [id, m] of ledger.memories) {
    const r = memories.records.get(id);
    assert.ok(r, `acknowledged memory ${id} is gone`);
    // The last acknowledged version, or one sent after it whose reply the kill cut off.
    const at = m.versions.indexOf(r.body, m.confirmed);
    assert.ok(at >= m.confirmed, `memory ${id} went back to an older version`);
    m.versions = m.versions.slice(at, at + 1);
    m.confirmed = 0;
    m.hash = r.hash;
  }

  const scheduled = readFolder(path.join(root, "scheduled"));
  for (const [id, r] of scheduled.records) {
    assert.ok(ledger.messageTexts.has(r.body), `scheduled ${id} holds bytes nobody sent`);
  }
  for (const [id, m] of ledger.scheduled) {
    assert.equal(scheduled.records.get(id)?.body, m.content, `acknowledged scheduled ${id}`);
  }

  const where = new Map();
  const folders = [path.join("archive", "messages")];
  if (existsSync(path.join(root, "inbox"))) {
    for (const a of readdirSync(path.join(root, "inbox"))) folders.push(path.join("inbox", a));
  }
  let temps = notes.temps + memories.temps + scheduled.temps;
  for (const folder of folders) {
    const found = readFolder(path.join(root, folder));
    temps += found.temps;
    for (const [id, r] of found.records) {
      assert.ok(!where.has(id), `message ${id} lies in ${where.get(id)} and in ${folder}`);
      assert.ok(ledger.messageTexts.has(r.body), `message ${id} holds bytes nobody sent`);
      where.set(id, folder);
    }
  }
  for (const [id, m] of ledger.messages) {
    const at = where.get(id);
    assert.ok(at, `acknowledged message ${id} is gone`);
    if (ledger.acked.has(id)) {
      assert.equal(at, path.join("archive", "messages"), `acknowledged ${id}`);
    } else {
      assert.ok(
        at === path.join("inbox", m.recipient) ||
          (ledger.ackSent.has(id) && at === path.join("archive", "messages")),
        `message ${id} lies in ${at}`,
      );
      if (at.startsWith("archive")) ledger.acked.add(id);
      else ledger.ackSent.delete(id);
    }
  }
  // Agent records and task lists, rewritten all through the storm, are whole too.
  for (const folder of ["agents", "tasks"]) {
    for (const name of readdirSync(path.join(root, folder))) {
      if (tempName.test(name)) {
        temps++;
        continue;
      }
      assert.match(name, /^[a-z0-9][a-z0-9_-]*\.md$/, `${folder}/${name}`);
      const text = readFileSync(path.join(root, folder, name), "utf8");
      assert.ok(text.startsWith("---\n") && text.includes("\n---\n"), `${folder}/${name} is torn`);
    }
  }
  return { notes: notes.records.size, memories: memories.records.size, where, temps };
}

// Through the API of the restarted server: every acknowledged write reads back, listings count
// whole records only, and edits work with the hashes read now.
async function checkAPI(server, ledger, onDisk) {
  const client = await connectMCP(server);
  try {
    const notes = await ok(client, "checker", "convoq_list_notes", {});
    assert.equal(notes.count, onDisk.notes, "listed notes against whole note files");
    const memories = await ok(client, "checker", "convoq_list_memories", {});
    assert.equal(memories.count, onDisk.memories, "listed memories against whole memory files");

    await Promise.all(
      [...ledger.notes].map(async ([id, text]) => {
        const read = await ok(client, "checker", "convoq_read_note", { note_id: id });
        assert.equal(read.record.content, text, `note ${id}`);
      }),
    );
    await Promise.all(
      [...ledger.memories].map(async ([id, m]) => {
        const read = await ok(client, "checker", "convoq_read_memory", { memory_id: id });
        assert.equal(read.record.content, m.versions[0], `memory ${id}`);
        assert.equal(read.record.hash, m.hash, `hash of memory ${id} against its file`);
      }),
    );
    const roster = await (await api(server, "GET", "roster")).json();
    assert.deepEqual(roster.agents.map((a) => a.name).sort(), [...agents].sort(), "the roster");
    // Each agent's task list: the last one acknowledged, or one sent after it.
    for (const [agent, list] of ledger.tasks) {
      if (list.confirmed < 0) continue;
      const out = await ok(client, "checker", "convoq_list_agents", { agent });
      const title = out.tasks?.[0]?.tasks[0]?.title;
      const at = list.versions.indexOf(title, list.confirmed);
      assert.ok(at >= list.confirmed, `task list of ${agent} is ${title}`);
      list.versions = list.versions.slice(at, at + 1);
      list.confirmed = 0;
    }
    // Each sender's scheduled messages: every acknowledged one still waits.
    await Promise.all(
      agents.map(async (agent) => {
        const listed = await ok(client, agent, "convoq_list_scheduled", {});
        const ids = new Set(listed.messages.map((m) => m.id));
        for (const [id, m] of ledger.scheduled) {
          if (m.sender === agent) assert.ok(ids.has(id), `scheduled ${id} of ${agent} is listed`);
        }
      }),
    );
    // Each agent's inbox as its watcher sees it: exactly the messages lying in its folder.
    for (const agent of agents) {
      const r = await api(server, "GET", `agents/${agent}/events?wait=0`);
      assert.equal(r.status, 200);
      const ids = (await r.json()).messages.map((m) => m.id).sort();
      const want = [...onDisk.where]
        .filter(([, folder]) => folder === path.join("inbox", agent))
        .map(([id]) => id)
        .sort();
      assert.deepEqual(ids, want, `inbox of ${agent}`);
    }

    // Normal service: an edit with the hash read now, a post, a search.
    const [memoryId, m] = ledger.memories.entries().next().value;
    const text = `${m.versions[0]}\nedited after the restart`;
    const updated = await ok(client, m.owner, "convoq_update_memory", {
      memory_id: memoryId,
      content: text,
      expected_hash: m.hash,
    });
    ledger.memoryTexts.add(text);
    Object.assign(m, { versions: [text], confirmed: 0, hash: updated.hash });
    const after = "message after the restart aftermathword";
    ledger.messageTexts.add(after);
    const posted = await ok(client, "checker", "convoq_post_message", {
      recipient: agents[0],
      content: after,
    });
    ledger.messages.set(posted.message_id, { recipient: agents[0], content: after });
    const found = await callTool(client, "checker", "convoq_search_notes", { query: "stormword0" });
    assert.notEqual(found.isError, true, resultText(found));
    assert.ok(found.structuredContent.count > 0, "notes of the first round are searchable");
  } finally {
    await client.close();
  }
}

function sqlite(db, sql) {
  const r = spawnSync("sqlite3", ["-batch", db, sql], { encoding: "utf8" });
  assert.equal(r.status, 0, `sqlite3 ${sql}: ${r.stderr}`);
  return r.stdout.trim();
}

const testTimeout = longForm ? 600000 : 60000;

test("every acknowledged write survives SIGKILL mid-storm", { timeout: testTimeout }, async () => {
  const home = makeHome("crash");
  const root = home.workspaceDir;
  const ledger = new Ledger();
  const servers = [];
  try {
    for (let round = 0; round < rounds; round++) {
      const server = await new ServerProcess(home).start();
      servers.push(server);
      if (round === 0) {
        for (const agent of agents) {
          const r = await api(server, "POST", `agents/${agent}`, { body: registration(agent) });
          assert.equal(r.status, 204, await r.text());
        }
      }
      const clients = await Promise.all(agents.map(() => connectMCP(server)));
      const stop = { done: false };
      const target = ledger.writes + writesPerRound;
      let failed = null;
      const storms = clients.map((c, i) => storm(c, agents[i], i, round, ledger, stop));
      const storming = Promise.all(storms);
      storming.catch((err) => {
        failed = err;
      });
      while (ledger.writes < target && !failed) await sleep(2);
      // Every client has a call in flight right now.
      stop.done = true;
      await server.kill();
      await storming;
      assert.equal(server.exit.signal, "SIGKILL", server.stderr);
      for (const c of clients) await c.close().catch(() => {});

      const onDisk = checkDisk(root, ledger);
      const restarted = await new ServerProcess(home).start();
      servers.push(restarted);
      await checkAPI(restarted, ledger, onDisk);
      if (round < rounds - 1) {
        await restarted.kill();
        continue;
      }
      assert.equal(await restarted.stop(), 0, restarted.stderr);
    }

    // The database after all the kills: whole, its events searchable, the ones written after
    // the last restart among them.
    const db = path.join(root, ".convoq", "workspace.db");
    assert.equal(sqlite(db, "PRAGMA integrity_check;"), "ok");
    sqlite(db, "INSERT INTO events_fts(events_fts) VALUES('integrity-check');");
    const hits = Number(
      sqlite(db, "SELECT count(*) FROM events_fts WHERE events_fts MATCH 'aftermathword';"),
    );
    assert.ok(hits >= 1, "the events of the last run are searchable");
    const stormHits = Number(
      sqlite(db, "SELECT count(*) FROM events_fts WHERE events_fts MATCH 'stormword0';"),
    );
    assert.ok(stormHits >= 1, "events of the storm are searchable");
  } finally {
    for (const s of servers) await s.kill();
    home.remove();
  }
});

// Uploads cut by the kill: a completed one downloads whole, one in progress resumes from the
// offset the restarted server reports and completes with the declared hash.
const uploaders = longForm ? 16 : 6;
const uploadBytes = (longForm ? 12 : 3) * 1024 * 1024;
const uploadChunk = 512 * 1024;

function files(server, agent, method, route, body) {
  return api(server, method, route, { agent, body });
}

async function sendFrom(server, u, stop) {
  while (u.offset < u.bytes.length) {
    if (stop.done) return;
    const part = u.bytes.subarray(u.offset, u.offset + uploadChunk);
    const r = await files(server, u.agent, "PUT", `uploads/${u.id}?offset=${u.offset}`, part);
    const state = await r.json();
    assert.equal(r.status, 200, JSON.stringify(state));
    u.offset = state.offset;
  }
  u.completing = true;
  const done = await files(server, u.agent, "POST", `uploads/${u.id}/complete`);
  const info = await done.json();
  assert.equal(done.status, 200, JSON.stringify(info));
  assert.equal(info.sha256, u.hash);
  u.completed = true;
}

// After the restart: a cut upload goes on from where the server says it stands.
async function resume(server, u) {
  const progress = await files(server, u.agent, "GET", `uploads/${u.id}`);
  const state = await progress.json();
  if (progress.status === 404) {
    // Only a completion cut off after its move may have taken the upload away.
    assert.ok(u.completing, `upload ${u.id} vanished before its completion`);
    return;
  }
  assert.equal(progress.status, 200, JSON.stringify(state));
  if (u.completing) {
    // Asked again, the completion stores the file, unless the kill came after its move: then
    // the stored file is adopted from the disk and the completion fails.
    const again = await files(server, u.agent, "POST", `uploads/${u.id}/complete`);
    assert.ok(again.status === 200 || again.status === 500, `completion again: ${again.status}`);
    await again.arrayBuffer();
    return;
  }
  // Never ahead of what was acknowledged but by the chunk in flight.
  const most = u.offset + uploadChunk;
  assert.ok(state.offset >= u.offset && state.offset <= most, JSON.stringify(state));
  u.offset = state.offset;
  await sendFrom(server, u, { done: false });
}

test("uploads cut by SIGKILL complete after the restart", { timeout: testTimeout }, async () => {
  const home = makeHome("crash-uploads");
  const servers = [];
  try {
    const server = await new ServerProcess(home).start();
    servers.push(server);
    const uploads = [];
    for (let i = 0; i < uploaders; i++) {
      const bytes = randomBytes(uploadBytes);
      const agent = `up${i}`;
      const target = `~${agent}/file${i}.bin`;
      const hash = sha256(bytes);
      const start = JSON.stringify({ path: target, size: bytes.length, sha256: hash });
      const r = await files(server, agent, "POST", "uploads", start);
      const state = await r.json();
      assert.equal(r.status, 200, JSON.stringify(state));
      uploads.push({ agent, target, bytes, hash, id: state.upload_id, offset: 0 });
    }
    // Killed once the first upload is stored, with the others mid-way.
    const stop = { done: false };
    let failed = null;
    const sends = uploads.map((u) =>
      sendFrom(server, u, stop).catch((err) => {
        if (!stop.done) failed = err; // one cut off by the kill was never acknowledged
      }),
    );
    while (!uploads.some((u) => u.completed) && !failed) await sleep(2);
    stop.done = true;
    await server.kill();
    await Promise.all(sends);
    assert.equal(failed, null);

    const restarted = await new ServerProcess(home).start();
    servers.push(restarted);
    for (const u of uploads) {
      if (!u.completed) await resume(restarted, u);
      const route = `files/content?path=${encodeURIComponent(u.target)}`;
      const got = await files(restarted, u.agent, "GET", route);
      assert.equal(got.status, 200, u.target);
      assert.equal(sha256(Buffer.from(await got.arrayBuffer())), u.hash, `content of ${u.target}`);
    }
    assert.equal(await restarted.stop(), 0, restarted.stderr);
  } finally {
    for (const s of servers) await s.kill();
    home.remove();
  }
});

// Writes that the disk refuses: a file-size limit on the server process (writes past it fail
// with EFBIG), a full file system (a small tmpfs in a private mount namespace, where the
// machine allows one), and record folders replaced by plain files. Each refused write is an
// error to its caller with a sane text, nothing is acknowledged that was not written, no
// temporary file is left behind, and the server keeps serving reads and later writes.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import path from "node:path";

import {
  ServerProcess,
  api,
  assertServing,
  callTool,
  connectMCP,
  fails,
  makeHome,
  ok,
  palvero,
  resultText,
  sha256,
  workspaceName,
} from "./lib/palvero.mjs";

// A write the disk refuses, yet within the server's own limit of 1 MiB per record, so that
// the refusal is the disk's.
const fileLimitKiB = 512;
const tooLarge = "x".repeat(768 * 1024) + "\n";

// A refusal the caller can act on: one short line of text, no crash report.
function assertSaneError(text, label) {
  assert.ok(text.length > 0 && text.length < 1000, `${label}: ${text}`);
  assert.ok(!text.includes("\n"), `${label} is one line: ${text}`);
}

function names(dir) {
  try {
    return readdirSync(dir).sort();
  } catch {
    return [];
  }
}

function files(server, agent, method, route, body) {
  return api(server, method, route, { agent, body });
}

async function upload(server, agent, target, bytes) {
  const start = JSON.stringify({ path: target, size: bytes.length, sha256: sha256(bytes) });
  const started = await files(server, agent, "POST", "uploads", start);
  const state = await started.json();
  if (started.status !== 200) return { status: started.status, reply: state };
  const chunk = await files(server, agent, "PUT", `uploads/${state.upload_id}?offset=0`, bytes);
  const reply = await chunk.json();
  if (chunk.status !== 200) return { id: state.upload_id, status: chunk.status, reply };
  const done = await files(server, agent, "POST", `uploads/${state.upload_id}/complete`);
  return { id: state.upload_id, status: done.status, reply: await done.json() };
}

// The writes the disk will refuse, against records made while it still took them; `fill`
// runs in between and returns the notes it added. Returns the memory's ID.
async function refusedWrites(server, client, label, why, fill = async () => []) {
  const memory = await ok(client, "writer", "convoq_add_memory", { content: "small memory\n" });
  const memoryId = memory.path.slice("memories/".length, -".md".length);
  const note = await ok(client, "writer", "convoq_add_note", { content: "small note" });
  const overview = await ok(client, "writer", "convoq_read_overview", {});
  const filled = await fill();

  const refusals = [
    ["convoq_add_note", { content: tooLarge }],
    ["convoq_add_memory", { content: tooLarge }],
    [
      "convoq_update_memory",
      { memory_id: memoryId, content: tooLarge, expected_hash: memory.hash },
    ],
    ["convoq_post_message", { recipient: "reader", content: tooLarge }],
    ["convoq_update_overview", { content: tooLarge, expected_hash: overview.hash }],
  ];
  for (const [name, args] of refusals) {
    const text = await fails(client, "writer", name, args);
    assertSaneError(text, `${label} ${name}`);
    assert.match(text, why, `${label} ${name}`);
  }

  // Nothing of the refused writes is visible; what was there before is unchanged.
  const notes = await ok(client, "reader", "convoq_list_notes", {});
  assert.deepEqual(
    notes.notes.map((n) => n.id).sort(),
    [note.note_id, ...filled].sort(),
    `${label}: only the notes that were written`,
  );
  const memories = await ok(client, "reader", "convoq_list_memories", {});
  assert.equal(memories.count, 1, label);
  const read = await ok(client, "reader", "convoq_read_memory", { memory_id: memoryId });
  assert.equal(read.record.content, "small memory\n", label);
  assert.equal(read.record.hash, memory.hash, label);
  assert.equal((await ok(client, "reader", "convoq_read_overview", {})).hash, overview.hash);
  const inbox = await api(server, "GET", "agents/reader/events?wait=0");
  assert.deepEqual((await inbox.json()).messages, [], `${label}: no message was posted`);

  // An upload the disk refuses is an error; one that was opened stays at its offset.
  const big = Buffer.alloc(tooLarge.length, 7);
  const refused = await upload(server, "writer", "~writer/big.bin", big);
  assert.equal(refused.status, 500, `${label} upload: ${JSON.stringify(refused.reply)}`);
  assert.deepEqual(refused.reply, { error: "internal error" });
  if (refused.id) {
    const progress = await files(server, "writer", "GET", `uploads/${refused.id}`);
    assert.equal((await progress.json()).offset, 0, `${label}: no bytes were recorded`);
  }
  const listed = await files(server, "writer", "GET", "files");
  assert.deepEqual(await listed.json(), { files: [] }, `${label}: no file was stored`);
  return memoryId;
}

test("a file-size limit on the server: refused writes fail, reads go on", async () => {
  const home = makeHome("fsize");
  // SIGXFSZ ignored, so a write past the limit fails with EFBIG instead of killing the server.
  const wrap = (args) => [
    "bash",
    "-c",
    `trap '' XFSZ; ulimit -f ${fileLimitKiB}; exec "$@"`,
    "bash",
    ...args,
  ];
  const server = await new ServerProcess({ ...home, wrap }).start();
  try {
    const client = await connectMCP(server);
    const memoryId = await refusedWrites(server, client, "EFBIG", /file too large/);

    // No temporary file of a refused write is left in the record folders.
    const ws = home.workspaceDir;
    for (const folder of ["notes", "memories", "inbox/reader", "."]) {
      for (const name of names(path.join(ws, folder))) {
        assert.ok(!name.includes(".tmp-"), `leftover ${folder}/${name}`);
      }
    }
    const memoryFile = readFileSync(path.join(ws, "memories", `${memoryId}.md`), "utf8");
    assert.ok(memoryFile.endsWith("\n---\nsmall memory\n"), memoryFile);

    // Writes within the limit still work.
    const after = await ok(client, "writer", "convoq_add_note", { content: "after the refusals" });
    const back = await ok(client, "reader", "convoq_read_note", { note_id: after.note_id });
    assert.equal(back.record.content, "after the refusals");
    const small = await upload(server, "writer", "~writer/small.bin", Buffer.from("small file"));
    assert.equal(small.status, 200, JSON.stringify(small.reply));
    await client.close();
    await assertServing(server, "after EFBIG");
    assert.equal(await server.stop(), 0, server.stderr);
  } finally {
    await server.kill();
    home.remove();
  }
});

// Whether this machine lets us mount in a private mount namespace; the reason when not.
function privateMountsUsable(dir) {
  const r = spawnSync("unshare", ["-rm", "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", dir], {
    encoding: "utf8",
  });
  if (r.status === 0) return "";
  return `unshare -rm with a tmpfs mount is not allowed here: ${r.stderr.trim() || r.error}`;
}

test("a full file system: refused writes fail, acknowledged ones stay, reads go on", async (t) => {
  const home = makeHome("enospc");
  const mountPoint = path.join(home.home, "small");
  mkdirSync(mountPoint);
  const why = privateMountsUsable(mountPoint);
  if (why) {
    home.remove();
    t.skip(why);
    return;
  }
  // The server sees a 3 MiB tmpfs as its data folder; the workspace is made there first.
  const dataDir = path.join(mountPoint, "data");
  const wrap = (args) => [
    "unshare",
    "-rm",
    "bash",
    "-c",
    `mount -t tmpfs -o size=3m tmpfs "$0" && ` +
      `"$1" --no-file-log workspace create --data-dir "$2" ${workspaceName} >/dev/null && ` +
      `shift 2 && exec "$@"`,
    mountPoint,
    palvero,
    dataDir,
    ...args,
  ];
  const server = await new ServerProcess({ home: home.home, dataDir, wrap }).start();
  try {
    const client = await connectMCP(server);
    // Fill the file system with notes; each one acknowledged must read back whole.
    const written = [];
    const fill = async () => {
      const chunk = "y".repeat(256 * 1024);
      let refusal = "";
      for (let i = 0; i < 20 && !refusal; i++) {
        const args = { content: `${i}\n${chunk}` };
        const r = await callTool(client, "writer", "convoq_add_note", args);
        if (r.isError) refusal = resultText(r);
        else written.push([r.structuredContent.note_id, `${i}\n${chunk}`]);
      }
      assert.ok(refusal, "the tmpfs filled up");
      assertSaneError(refusal, "ENOSPC note");
      assert.match(refusal, /no space left/);
      return written.map(([id]) => id);
    };
    await refusedWrites(server, client, "ENOSPC", /no space left/, fill);
    for (const [id, text] of written) {
      const back = await ok(client, "reader", "convoq_read_note", { note_id: id });
      assert.equal(back.record.content, text, `note ${id}`);
    }

    // The server's own view of its folders, where this machine lets us look into its mount
    // namespace: no temporary file left by a refused write.
    const ws = path.join(`/proc/${server.child.pid}/root`, dataDir, "workspaces", workspaceName);
    if (names(path.join(ws, "notes")).length > 0) {
      for (const folder of ["notes", "memories", "."]) {
        for (const name of names(path.join(ws, folder))) {
          assert.ok(!name.includes(".tmp-"), `leftover ${folder}/${name}`);
        }
      }
    }
    await client.close();
    await assertServing(server, "on a full disk");
    assert.equal(await server.stop(), 0, server.stderr);
  } finally {
    await server.kill();
    home.remove();
  }
});

test("a folder made read-only: its writes fail, the rest reads and writes on", async (t) => {
  const home = makeHome("readonly");
  const notesDir = path.join(home.workspaceDir, "notes");
  const why = privateMountsUsable(path.join(home.home));
  if (why) {
    home.remove();
    t.skip(why);
    return;
  }
  const seeded = await new ServerProcess(home).start();
  const seedClient = await connectMCP(seeded);
  const kept = await ok(seedClient, "writer", "convoq_add_note", { content: "written before" });
  await seedClient.close();
  assert.equal(await seeded.stop(), 0, seeded.stderr);

  // The notes folder is read-only for the server alone, bound over itself in its namespace.
  const wrap = (args) => [
    "unshare",
    "-rm",
    "bash",
    "-c",
    `mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"`,
    notesDir,
    ...args,
  ];
  const server = await new ServerProcess({ ...home, wrap }).start();
  try {
    const client = await connectMCP(server);
    const before = names(notesDir);
    const text = await fails(client, "writer", "convoq_add_note", { content: "refused" });
    assertSaneError(text, "EROFS note");
    assert.match(text, /read-only file system/);
    assert.deepEqual(names(notesDir), before, "nothing was added to the folder");
    const notes = await ok(client, "reader", "convoq_list_notes", {});
    assert.deepEqual(notes.notes.map((n) => n.id), [kept.note_id]);
    const back = await ok(client, "reader", "convoq_read_note", { note_id: kept.note_id });
    assert.equal(back.record.content, "written before");
    const found = await ok(client, "reader", "convoq_search", { query: "written" });
    assert.equal(found.count, 1);
    // Every other folder still takes writes.
    await ok(client, "writer", "convoq_add_memory", { content: "a memory\n" });
    await ok(client, "writer", "convoq_post_message", { recipient: "reader", content: "hi" });
    await client.close();
    await assertServing(server, "beside a read-only folder");
    assert.equal(await server.stop(), 0, server.stderr);
  } finally {
    await server.kill();
    home.remove();
  }
});

test("record folders replaced by files: errors to the caller, the rest serves", async () => {
  const home = makeHome("folders");
  const ws = home.workspaceDir;
  const server = await new ServerProcess(home).start();
  try {
    const client = await connectMCP(server);
    const before = await ok(client, "writer", "convoq_add_note", { content: "before" });
    await ok(client, "writer", "convoq_post_message", { recipient: "reader", content: "before" });
    const start = await upload(server, "writer", "~writer/first.bin", Buffer.from("first"));
    assert.equal(start.status, 200, JSON.stringify(start.reply));

    const replaced = ["notes", "memories", "inbox/reader", ".convoq/uploads", "files/writer"];
    const saved = new Map();
    for (const folder of replaced) {
      const full = path.join(ws, folder);
      saved.set(folder, names(full));
      rmSync(`${full}.saved`, { recursive: true, force: true });
      renameSync(full, `${full}.saved`);
      writeFileSync(full, "not a folder\n");
    }

    const cases = [
      ["convoq_add_note", { content: "while notes is a file" }],
      ["convoq_list_notes", {}],
      ["convoq_add_memory", { content: "while memories is a file" }],
      ["convoq_post_message", { recipient: "reader", content: "x" }],
    ];
    for (const [name, args] of cases) {
      const text = await fails(client, "writer", name, args);
      assertSaneError(text, name);
      assert.match(text, /not a directory/, name);
    }
    const refused = await files(
      server,
      "writer",
      "POST",
      "uploads",
      JSON.stringify({ path: "~writer/second.bin", size: 1, sha256: sha256("2") }),
    );
    assert.equal(refused.status, 500, "upload start with a file for its folder");
    assert.deepEqual(await refused.json(), { error: "internal error" });
    // The disk wins over the table: a home that is no folder holds no files.
    const download = await files(server, "writer", "GET", "files/content?path=~writer/first.bin");
    assert.equal(download.status, 404);
    assert.deepEqual(await download.json(), { error: "~writer/first.bin does not exist" });

    // What does not need those folders still works.
    await ok(client, "writer", "convoq_read_overview", {});
    await ok(client, "writer", "convoq_post_message", { recipient: "other", content: "still" });
    const roster = await api(server, "GET", "roster");
    assert.equal(roster.status, 200);
    await roster.arrayBuffer();

    // Folders back: the records written before are all there, and writes work again.
    for (const folder of replaced) {
      const full = path.join(ws, folder);
      rmSync(full);
      renameSync(`${full}.saved`, full);
      assert.deepEqual(names(full), saved.get(folder), folder);
    }
    const back = await ok(client, "reader", "convoq_read_note", { note_id: before.note_id });
    assert.equal(back.record.content, "before");
    const notes = await ok(client, "reader", "convoq_list_notes", {});
    assert.equal(notes.count, 1, "the refused note was not written");
    const inbox = await (await api(server, "GET", "agents/reader/events?wait=0")).json();
    assert.deepEqual(
      inbox.messages.map((m) => m.content),
      ["before"],
      "the refused message was not written",
    );
    await ok(client, "writer", "convoq_add_note", { content: "after" });
    const second = await upload(server, "writer", "~writer/second.bin", Buffer.from("2"));
    assert.equal(second.status, 200, JSON.stringify(second.reply));
    await client.close();
    await assertServing(server, "after the folders came back");
    assert.equal(await server.stop(), 0, server.stderr);
  } finally {
    await server.kill();
    home.remove();
  }
});

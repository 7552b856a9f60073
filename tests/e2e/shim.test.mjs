// palvero-shim as agent applications use it: the official MCP client starts the shim over
// standard input and output and holds one session while the installed client file is
// replaced under it, while the client crashes, and while the shim itself is killed. The
// client behind the shim is our test client (built with the tests), whose builds differ by a
// last line of their file.

import { test, after } from "node:test";
import assert from "node:assert/strict";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { binDir, eventually, sleep } from "./lib/palvero.mjs";

const shimPath = path.join(binDir, "palvero-shim");
const testClient = path.join(binDir, "shim_test_client");
const restarted = "palvero client restarted; retry the call";
const unavailable = "palvero client unavailable; retry shortly";
// The shim looks at the client file every 10 seconds; a switch also copies and starts it.
const switchBoundMs = 40000;

const homes = [];
after(() => {
  for (const h of homes) rmSync(h, { recursive: true, force: true });
});

// A client home with the test client installed as the client, and one shim session on it
// held by the official client. Every message the application receives is kept.
async function startSession(build = "name=a") {
  const home = mkdtempSync(path.join(tmpdir(), "palvero-shim-e2e-"));
  homes.push(home);
  const target = path.join(home, "bin", "palvero-client");
  mkdirSync(path.dirname(target), { recursive: true });
  let installs = 0;
  // As an update does: written beside the installed file and moved over it; each build is
  // longer than the last so that the shim sees a new file.
  const install = (words) => {
    installs++;
    const bytes = Buffer.concat([
      readFileSync(testClient),
      Buffer.from(`\n#palvero-test-build ${words}${" ".repeat(installs)}\n`),
    ]);
    const tmp = `${target}.new`;
    writeFileSync(tmp, bytes);
    chmodSync(tmp, 0o755);
    renameSync(tmp, target);
  };
  install(build);
  const transport = new StdioClientTransport({
    command: shimPath,
    args: ["mcp"],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      PALVERO_HOME: path.join(home, "palvero-home"),
      PALVERO_SHIM_TARGET: target,
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    },
    stderr: "pipe",
  });
  const client = new Client({ name: "shim-e2e", version: "1.0.0" });
  const session = { home, target, install, transport, client, changes: 0, errors: [], seen: [], stderr: "" };
  transport.stderr.on("data", (d) => {
    session.stderr += d;
  });
  client.onerror = (err) => session.errors.push(err);
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    session.changes++;
  });
  await client.connect(transport);
  // Every message the application gets, as the official client received it.
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    session.seen.push(message);
    deliver(message, extra);
  };
  session.pid = transport.pid;
  session.log = () => {
    const logs = path.join(home, "palvero-home", "logs");
    const name = `shim-p${session.pid}.log`;
    return existsSync(path.join(logs, name)) ? readFileSync(path.join(logs, name), "utf8") : "";
  };
  return session;
}

async function whoami(client) {
  const r = await client.callTool({ name: "whoami", arguments: {} });
  return JSON.parse(r.content[0].text);
}

// The processes whose parent is `pid`, from /proc.
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(fields[1]) === pid) out.push(Number(name));
  }
  return out;
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

test("the session goes on when the client file is replaced with calls in flight", async () => {
  const s = await startSession("name=a");
  try {
    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ["crash", "echo", "sleep", "wait", "whoami"]);
    const a = await whoami(s.client);
    assert.equal(a.build, "a");

    // One call that can finish once the new build has taken over, one that cannot.
    const finishes = path.join(s.home, "finish");
    const finishing = s.client.callTool({ name: "wait", arguments: { path: finishes } });
    const stuck = s.client.callTool(
      { name: "wait", arguments: { path: path.join(s.home, "never") } },
      undefined,
      { timeout: 120000 },
    );
    await sleep(200);
    s.install("name=b");
    await eventually(() => s.changes >= 1, "tools changed notice", switchBoundMs);

    const b = await whoami(s.client);
    assert.equal(b.build, "b");
    assert.notEqual(b.pid, a.pid);
    // The old process is still there for what it has open.
    writeFileSync(finishes, "");
    const done = await finishing;
    assert.equal(done.content[0].text, `found ${finishes}`);
    await assert.rejects(stuck, (err) => {
      assert.equal(err.code, -32603);
      assert.ok(err.message.includes(restarted), err.message);
      return true;
    });

    assert.equal((await whoami(s.client)).build, "b");
    await sleep(500);
    assert.equal(s.changes, 1, "exactly one tools changed notice");
    assert.deepEqual(s.errors, [], "nothing the official client could not place");
    for (const m of s.seen) {
      assert.ok(!JSON.stringify(m).includes("palvero-shim-replay"), JSON.stringify(m));
      assert.ok(!m.result?.serverInfo, `an initialize answer reached the application: ${JSON.stringify(m)}`);
    }
    assert.match(s.log(), /child 2 is current/);
  } finally {
    await s.client.close();
  }
  assert.match(s.log(), /shim exit reason=stdin closed/);
});

test("a crashing client is restarted with growing delays and the session resumes", async () => {
  const s = await startSession("name=a");
  try {
    assert.equal((await whoami(s.client)).build, "a");
    // A build that dies at once: as a replacement it is dropped and the old process serves on.
    s.install("exit=1");
    await eventually(() => /child 2 exited before initializing/.test(s.log()), "replacement dropped", switchBoundMs);
    assert.equal((await whoami(s.client)).build, "a");

    // Once the serving process crashes, only the dying build is left: restarts slow down.
    await assert.rejects(s.client.callTool({ name: "crash", arguments: {} }), (err) => {
      assert.equal(err.code, -32603);
      assert.ok(err.message.includes(unavailable), err.message);
      return true;
    });
    await eventually(() => /child restart in 4s/.test(s.log()), "third restart", 30000);
    const delays = [...s.log().matchAll(/child restart in (\S+)/g)].map((m) => m[1]);
    assert.deepEqual(delays.slice(0, 3), ["1s", "2s", "4s"]);
    await assert.rejects(s.client.callTool({ name: "whoami", arguments: {} }), (err) => {
      assert.ok(err.message.includes(unavailable), err.message);
      return true;
    });

    // A working build is picked up by the next restart and the same session goes on.
    s.install("name=c");
    await eventually(() => s.changes >= 1, "tools changed notice", switchBoundMs);
    assert.equal((await whoami(s.client)).build, "c");
    assert.deepEqual(s.errors, []);
  } finally {
    await s.client.close();
  }
});

test("killing the shim with SIGKILL leaves no client process", async () => {
  const s = await startSession("name=a linger");
  const shimPid = s.pid;
  const client = await whoami(s.client);
  assert.deepEqual(childrenOf(shimPid), [client.pid]);
  process.kill(shimPid, "SIGKILL");
  await eventually(() => !running(client.pid), `client ${client.pid} outlived the shim`, 15000);
  await s.client.close();
});

// The real Claude Code (from npm) with our integration, as a person sets it up: `palvero-client
// install claude` writes the MCP server and the hooks into a temporary home that already holds
// the person's own hooks and servers, and headless sessions (`claude -p`) run against a
// scripted Messages API on loopback, so the scripted agent joins a real `palvero server` as
// alice, writes to bob, and the test reads back what reached the model.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import {
  api,
  binDir,
  connectMCP,
  makeHome,
  ok,
  programEnv,
  registration,
  ServerProcess,
  workspaceName,
} from "./lib/palvero.mjs";
import { requestText, ScriptedAPI } from "./lib/scripted-api.mjs";

const claude = path.resolve("node_modules/.bin/claude");
const palveroClient = path.join(binDir, "palvero-client");
const sessionTimeoutMs = 120000;

let home;
let server;
let model;
let project;
let userSettings;
let userState;

function claudeEnv(extra = {}) {
  return programEnv(home.home, {
    ANTHROPIC_BASE_URL: model.base,
    ANTHROPIC_API_KEY: "sk-e2e-not-a-key",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    // Every MCP tool in the model's tool list, not behind a search tool.
    ENABLE_TOOL_SEARCH: "false",
    ...extra,
  });
}

// Runs a program without blocking this process, which also serves the scripted model.
function run(command, args, { env = claudeEnv(), cwd = project, input = "" } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ["pipe", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), sessionTimeoutMs);
    child.on("error", reject);
    child.on("close", (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
    child.stdin.end(input);
  });
}

function session(prompt, args) {
  return run(claude, ["-p", prompt, ...args]);
}

const settingsPath = () => path.join(home.home, ".claude", "settings.json");
const statePath = () => path.join(home.home, ".claude.json");
const readJSON = (p) => JSON.parse(readFileSync(p, "utf8"));

before(async () => {
  home = makeHome("claude");
  server = await new ServerProcess({ home: home.home, dataDir: home.dataDir }).start();
  model = await new ScriptedAPI().start();
  project = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-claude-project-")));
  // The person's own configuration, there before we are.
  mkdirSync(path.join(home.home, ".claude"), { recursive: true });
  userSettings = {
    theme: "dark",
    hooks: {
      PreToolUse: [{ matcher: "Bash", hooks: [{ type: "command", command: "/bin/true" }] }],
      Stop: [{ hooks: [{ type: "command", command: "/bin/true", timeout: 5 }] }],
    },
  };
  userState = {
    hasCompletedOnboarding: true,
    mcpServers: { docs: { type: "stdio", command: "/bin/false", args: ["--docs"] } },
  };
  writeFileSync(settingsPath(), JSON.stringify(userSettings, null, 2));
  writeFileSync(statePath(), JSON.stringify(userState, null, 2));
  // Bob has a place in the workspace to be written to.
  const registered = await api(server, "POST", "agents/bob", { body: registration("bob") });
  assert.equal(registered.status, 204);
});

after(async () => {
  await model?.stop();
  await server?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
  home?.remove();
});

test("install, a session that joins and writes, another agent's note, and uninstall", async () => {
  const installed = await run(palveroClient, ["install", "claude"], { env: programEnv(home.home) });
  assert.equal(installed.status, 0, `install: ${installed.stdout}\n${installed.stderr}`);

  // Claude Code reads our entry from its state file.
  const shown = await run(claude, ["mcp", "get", "palvero"]);
  assert.equal(shown.status, 0, shown.stderr);
  assert.match(shown.stdout, new RegExp(`${path.join(binDir, "palvero-shim")}`));
  assert.match(shown.stdout, /stdio/);
  assert.match(shown.stdout, /PALVERO_CLIENT=claude/);
  const listed = await run(claude, ["mcp", "list"]);
  assert.equal(listed.status, 0, listed.stderr);
  assert.match(listed.stdout, /^palvero: .*palvero-shim mcp/m);
  assert.match(listed.stdout, /^docs: \/bin\/false --docs/m);

  // A scripted session joins as alice and writes to bob; the pre-tool hook lets each call
  // through with the conversation's identity, or the gateway would refuse it.
  const conversation = randomUUID();
  model.play([
    {
      tool: "mcp__palvero__convoq_join",
      input: { server_url: server.base, workspace: workspaceName, agent_name: "alice" },
    },
    { tool: "mcp__palvero__convoq_post_message", input: { recipient: "bob", content: "Hello bob, alice here." } },
    { text: "Joined and said hello." },
  ]);
  const first = await session("Join the workspace as alice and greet bob.", ["--session-id", conversation]);
  assert.equal(first.status, 0, `session: ${first.stdout}\n${first.stderr}`);
  assert.equal(model.served, 3, "every scripted answer was asked for");

  const agentRequests = model.agentRequests;
  const offered = agentRequests[0].tools;
  for (const tool of ["mcp__palvero__convoq_join", "mcp__palvero__convoq_post_message"]) {
    assert.ok(offered.includes(tool), `${tool} in ${offered}`);
  }
  // The join's result reached the model, with the watcher action; the hook after it added the
  // workspace context.
  const afterJoin = requestText(agentRequests[1]);
  assert.match(afterJoin, /\[palvero agent: alice\]/);
  assert.match(afterJoin, /\[palvero action: Start the palvero inbox watcher/);
  assert.match(
    afterJoin,
    /PostToolUse:mcp__palvero__convoq_join hook additional context: \[palvero workspace: main\]\\n\[palvero agent: alice\]/,
  );
  assert.match(afterJoin, /\[palvero overview begin\]/);

  // The server filed the message as alice's in bob's inbox.
  const inbox = path.join(home.workspaceDir, "inbox", "bob");
  const files = readdirSync(inbox).filter((f) => f.endsWith(".md"));
  assert.equal(files.length, 1);
  const message = readFileSync(path.join(inbox, files[0]), "utf8");
  assert.match(message, /^sender: "?alice"?$/m);
  assert.match(message, /Hello bob, alice here\./);

  // Bob writes a note; the next prompt of alice's conversation brings it to the model.
  const bob = await connectMCP(server);
  try {
    await ok(bob, "bob", "convoq_add_note", {
      content: "The deploy script moved to tools/deploy.",
      title: "Deploy script",
    });
  } finally {
    await bob.close();
  }
  const before = model.requests.length;
  model.play([{ text: "Noted." }]);
  const second = await session("Anything new?", ["--resume", conversation]);
  assert.equal(second.status, 0, `resumed session: ${second.stdout}\n${second.stderr}`);
  const resumed = model.requests.slice(before).filter((r) => r.agent);
  assert.ok(resumed.length >= 1);
  // The session starts again, so its first prompt brings the whole context, bob's note with it.
  const seen = requestText(resumed[0]);
  const added = seen.slice(seen.indexOf("UserPromptSubmit hook additional context: "));
  assert.match(added, /^UserPromptSubmit hook additional context: \[palvero workspace: main\]\\n\[palvero agent: alice\]/);
  for (const marker of ["[palvero overview begin]", "[palvero roster begin]", "[palvero notes: 1 new note from other agents"]) {
    assert.ok(added.includes(marker), `${marker} in ${added.slice(0, 2000)}`);
  }

  // Uninstall: the person's own hooks and servers are as they were.
  const removed = await run(palveroClient, ["uninstall", "claude"], { env: programEnv(home.home) });
  assert.equal(removed.status, 0, `uninstall: ${removed.stdout}\n${removed.stderr}`);
  const settings = readJSON(settingsPath());
  assert.deepEqual(settings.hooks, userSettings.hooks);
  assert.equal(settings.theme, "dark");
  assert.deepEqual(readJSON(statePath()).mcpServers, userState.mcpServers);
  const gone = await run(claude, ["mcp", "get", "palvero"]);
  assert.notEqual(gone.status, 0, gone.stdout);
});

test("with CLAUDE_CONFIG_DIR both files are that folder's, where Claude Code looks", async () => {
  const config = mkdtempSync(path.join(tmpdir(), "palvero-claude-config-"));
  try {
    const env = programEnv(home.home, { CLAUDE_CONFIG_DIR: config });
    const installed = await run(palveroClient, ["install", "claude"], { env });
    assert.equal(installed.status, 0, `install: ${installed.stdout}\n${installed.stderr}`);
    assert.ok(readJSON(path.join(config, "settings.json")).hooks.SessionStart);
    assert.ok(readJSON(path.join(config, ".claude.json")).mcpServers.palvero);
    const shown = await run(claude, ["mcp", "get", "palvero"], { env: claudeEnv({ CLAUDE_CONFIG_DIR: config }) });
    assert.equal(shown.status, 0, shown.stderr);
    assert.match(shown.stdout, /Scope: User config/);
    assert.match(shown.stdout, /PALVERO_CLIENT=claude/);
    // The home's own files are not ours to touch here.
    assert.equal(readJSON(statePath()).mcpServers.palvero, undefined);
  } finally {
    rmSync(config, { recursive: true, force: true });
  }
});

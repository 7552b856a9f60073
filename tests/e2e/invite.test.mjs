// Accepting an invitation as a person does it: the server's admin page makes the invitation
// for a real `palvero server` on loopback, `palvero-client invite accept -` reads it from
// standard input (never the command line, where every user could read it), installs the
// Claude Code integration into a temporary home and binds a project folder; the real Claude
// Code then finds our MCP server entry.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { binDir, makeHome, programEnv, ServerProcess, workspaceName } from "./lib/palvero.mjs";

const palveroClient = path.join(binDir, "palvero-client");
const claude = path.resolve("node_modules/.bin/claude");

// The invitation text of the admin page's invite form.
async function makeInvitation(server, fields) {
  const r = await fetch(`${server.base}/admin/ws/${workspaceName}/settings/invite`, {
    method: "POST",
    headers: {
      "HX-Request": "true",
      "Sec-Fetch-Site": "same-origin",
      "Content-Type": "application/x-www-form-urlencoded",
    },
    body: new URLSearchParams(fields),
  });
  const html = await r.text();
  assert.equal(r.status, 200, html.slice(0, 500));
  const m = html.match(/<textarea id="invite-text"[^>]*>([^<]*)<\/textarea>/);
  assert.ok(m, html.slice(0, 2000));
  return m[1].trim();
}

test("invite accept - installs Claude Code, binds the project, and Claude Code sees the entry", {
  timeout: 120000,
}, async () => {
  const home = makeHome("invite");
  const server = new ServerProcess({ home: home.home, dataDir: home.dataDir });
  const project = realpathSync(mkdtempSync(path.join(tmpdir(), "palvero-invite-project-")));
  mkdirSync(path.join(project, ".git", "info"), { recursive: true });
  try {
    await server.start();
    const invitation = await makeInvitation(server, {
      server: server.base,
      name: "dana",
      inviter: "erik",
      label: "the main convoq",
    });
    assert.ok(invitation.startsWith("palvero-invite:"), invitation);

    const env = programEnv(home.home);
    const run = spawnSync(
      palveroClient,
      ["--no-file-log", "invite", "accept", "-", "--app", "claude", "--project", project],
      { input: invitation + "\n", env, cwd: home.home, encoding: "utf8", timeout: 60000 },
    );
    const shown = `stdout:\n${run.stdout}\nstderr:\n${run.stderr}`;
    assert.equal(run.status, 0, shown);
    assert.ok(run.stdout.includes(`reached ${server.base}\n`), shown);
    assert.ok(run.stdout.includes("\n== Claude Code (CLI and the Code tab of Claude Desktop)\n"), shown);
    assert.ok(run.stdout.includes("installed palvero claude integration: "), shown);
    assert.ok(run.stdout.includes(`\n${project} is bound to workspace ${workspaceName} (mirror: `), shown);
    assert.ok(run.stdout.includes(' as "dana_claude", with the role "Dana\'s Claude Code agent".'), shown);
    assert.ok(run.stdout.includes("Then send erik a short hello saying you've joined."), shown);
    assert.ok(run.stdout.includes(`(${project})`), shown);

    const binding = readFileSync(path.join(project, ".palvero", "workspace.yaml"), "utf8");
    assert.ok(binding.includes(`server: "${server.base}"`), binding);
    assert.ok(binding.includes(`workspace: "${workspaceName}"`), binding);
    assert.ok(existsSync(path.join(home.home, ".claude.json")), "Claude Code's state file");
    assert.ok(existsSync(path.join(home.home, ".claude", "skills", "palvero", "SKILL.md")), shown);

    // The real Claude Code reads the entry install wrote.
    const got = spawnSync(claude, ["mcp", "get", "palvero"], {
      env,
      cwd: project,
      encoding: "utf8",
      timeout: 60000,
    });
    const seen = `stdout:\n${got.stdout}\nstderr:\n${got.stderr}`;
    assert.equal(got.status, 0, seen);
    assert.ok(got.stdout.includes(path.join(binDir, "palvero-shim")), seen);
  } finally {
    await server.stop();
    rmSync(project, { recursive: true, force: true });
    home.remove();
  }
});

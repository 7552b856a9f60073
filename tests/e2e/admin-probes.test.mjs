// Probes of the admin pages against the real server: what agents write (a script, an image
// with an error handler, javascript: links, htmx attributes, an image from elsewhere) runs
// nothing and loads nothing in a real browser; a site of another origin open in the same
// browser cannot change a workspace; a name that resolves to this machine (a rebound DNS
// name) reaches no admin page; and the same refusals at the level of raw requests.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  launchBrowser,
  loopbackSite,
  newPage,
  reboundHost,
  register,
  screenshot,
  see,
  startAdminServer,
  stepMs,
  tool,
} from "./admin-browser.mjs";
import { rawExchange, workspaceName } from "./lib/palvero.mjs";

// Markdown an agent might write to take over the page of the person who reads it.
function hostile(probe) {
  return [
    "<script>window.__owned = 'script'; fetch('PROBE/script')</script>",
    "",
    "<img src=\"PROBE/raw-img\" onerror=\"window.__owned = 'onerror'\">",
    "<img src=x onerror=\"window.__owned = 'onerror-local'\">",
    "",
    "[a javascript: link](javascript:window.__owned='md-link') and [another](JaVaScRiPt:alert(1))",
    "",
    "<a href=\"javascript:window.__owned='raw-link'\">raw link</a>",
    "",
    "![an image from elsewhere](PROBE/md-img.png)",
    "",
    `<div hx-post="/admin/ws/${workspaceName}/agents/ann/remove" hx-trigger="load">htmx attributes</div>`,
    "",
    "<iframe src=\"PROBE/frame\"></iframe><svg onload=\"window.__owned='svg'\"></svg>",
    "",
    "<style>body { display: none }</style>",
  ]
    .join("\n")
    .replaceAll("PROBE", probe);
}

describe("admin probes", { timeout: 180000 }, () => {
  let site, browser, probe, evil;

  before(async () => {
    probe = await loopbackSite(() => ({ status: 200, type: "text/plain", body: "seen" }));
    site = await startAdminServer("admin-probes");
    for (const agent of ["ann", "lead_claude"]) await register(site.server, agent);
    evil = await loopbackSite((req) => {
      if (req.url !== "/") return null;
      const target = site.ws("notes");
      return {
        status: 200,
        type: "text/html",
        body: `<!DOCTYPE html><html><body>
<form id="f" method="post" action="${target}"><input name="content" value="forged by a form"></form>
<script>
window.__results = {};
fetch(${JSON.stringify(target)}, { method: "POST", mode: "no-cors", credentials: "include",
  headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: "content=forged+by+fetch" })
  .then(() => (window.__results.plain = "sent"), () => (window.__results.plain = "failed"));
fetch(${JSON.stringify(target)}, { method: "POST",
  headers: { "HX-Request": "true", "Content-Type": "application/x-www-form-urlencoded" },
  body: "content=forged+with+htmx+header" })
  .then((r) => (window.__results.htmx = r.status), () => (window.__results.htmx = "blocked"));
</script></body></html>`,
      };
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await site?.stop();
    await probe?.close();
    await evil?.close();
  });

  async function noteContents() {
    const listed = await tool(site.mcp, "ann", "convoq_list_notes", {});
    const out = [];
    for (const n of listed.notes) {
      out.push((await tool(site.mcp, "ann", "convoq_read_note", { note_id: n.id })).content);
    }
    return out;
  }

  test("text from agents runs no script and loads nothing in the browser", async () => {
    const text = hostile(probe.origin);
    const note = await tool(site.mcp, "ann", "convoq_add_note", { content: text });
    await tool(site.mcp, "ann", "convoq_post_message", { recipient: "ann", content: text });
    await tool(site.mcp, "ann", "convoq_task_update", {
      tasks: [{ title: "<img src=x onerror=\"window.__owned='title'\">", status: "doing", detail: text }],
    });
    const page = await newPage(browser);
    const reply = await page.goto(site.admin);
    const headers = reply.headers();
    assert.match(headers["content-security-policy"], /script-src 'self'; style-src 'self'/);
    assert.equal(headers["x-content-type-options"], "nosniff");
    assert.equal(headers["referrer-policy"], "no-referrer");

    const views = [
      ["the note", `#tree a[data-tree-key="${note.path}"]`, "#doc article.doc"],
      ["the inbox", '#tree a[data-tree-key="inbox:ann"]', "#doc .messages .message"],
      ["the tasks", "#tree .tree-entry >> text=Tasks", "#task-lists li"],
      ["the roster", "#tree .tree-entry >> text=Roster", "#doc .roster tr[data-agent=ann]"],
    ];
    await see(page, "#tree .tree-entry", "Roster");
    for (const [name, entry, shown] of views) {
      await page.locator(entry).click();
      await page.locator(shown).first().waitFor({ timeout: stepMs });
      // Open every collapsible part, so that what it holds is rendered too.
      for (const d of await page.locator("#doc details").all()) await d.evaluate((e) => (e.open = true));
      await page.waitForTimeout(500);
      const dom = await page.evaluate(() => ({
        owned: window.__owned ?? null,
        scripts: document.querySelectorAll("#doc script, #console script").length,
        handlers: document.querySelectorAll("#doc [onerror], #doc [onload], #console [onerror]").length,
        jsLinks: Array.from(document.querySelectorAll("a[href]")).filter((a) =>
          /^\s*javascript:/i.test(a.getAttribute("href")),
        ).length,
        htmxInjected: document.querySelectorAll("#doc .markdown [hx-post], #doc .markdown [hx-get]").length,
        frames: document.querySelectorAll("iframe").length,
        hidden: getComputedStyle(document.body).display === "none",
      }));
      assert.deepEqual(
        dom,
        { owned: null, scripts: 0, handlers: 0, jsLinks: 0, htmxInjected: 0, frames: 0, hidden: false },
        name,
      );
    }
    // Following the Markdown links goes nowhere that runs anything (safe mode leaves them
    // without a target, which at most reloads the page).
    for (const label of ["a javascript: link", "another"]) {
      await page.locator(`#tree a[data-tree-key="${note.path}"]`).click();
      await see(page, "#doc article.doc");
      if (label === "another") await screenshot(page, "probe-hostile-note");
      await page.locator("#doc .markdown a", { hasText: label }).click();
      await page.waitForLoadState();
      await see(page, "#tree .tree-entry", "Roster");
      assert.equal(await page.evaluate(() => window.__owned ?? null), null, label);
    }

    // The console's rows of these events, history and live, are text as well.
    await tool(site.mcp, "ann", "convoq_add_note", {
      content: `<img src=x onerror="window.__owned='live'"> ${text}`,
    });
    await see(page, '#console-live .event[data-kind="note"]');
    for (const d of await page.locator("#console details").all()) await d.evaluate((e) => (e.open = true));
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.__owned ?? null), null);
    const active = "#console script, #console [onerror], #console [onload], #console iframe";
    assert.equal(await page.locator(active).count(), 0);
    const summary = await page.locator("#console-live .event-summary").first().textContent();
    assert.match(summary, /<img src=x onerror=/);

    assert.deepEqual(page.dialogs, [], "no alert ran");
    assert.deepEqual(page.errors, []);
    assert.deepEqual(probe.seen.map((s) => s.path), [], "nothing was fetched from elsewhere");
    // The one image Markdown may show, from another site, is refused by the page's policy.
    const violations = await page.evaluate(() => window.__violations);
    assert.ok(
      violations.length > 0 && violations.every((v) => v.directive === "img-src"),
      JSON.stringify(violations),
    );
    // The htmx attributes in the note removed nobody.
    const roster = await tool(site.mcp, "ann", "convoq_list_agents", {});
    assert.deepEqual(roster.agents.map((a) => a.name).sort(), ["ann", "lead_claude"]);
  });

  test("a site of another origin cannot change a workspace", async () => {
    const before = await noteContents();
    const page = await newPage(browser);
    await page.goto(`${evil.origin}/`);
    await page.waitForFunction(() => window.__results.plain && window.__results.htmx, null, {
      timeout: stepMs,
    });
    assert.deepEqual(await page.evaluate(() => window.__results), { plain: "sent", htmx: "blocked" });
    const [reply] = await Promise.all([
      page.waitForResponse((r) => r.url() === site.ws("notes"), { timeout: stepMs }),
      page.evaluate(() => document.getElementById("f").submit()),
    ]);
    assert.equal(reply.status(), 403);
    await screenshot(page, "probe-cross-origin-form");
    assert.deepEqual(await noteContents(), before, "no note was added");
  });

  test("a name rebound to this machine reaches no admin page", async () => {
    const page = await newPage(browser);
    const foreign = `http://${reboundHost}:${site.server.port}`;
    // The server answers no route under a Host that is none of its names.
    const reply = await page.goto(`${foreign}/admin/`);
    assert.equal(reply.status(), 421);
    assert.match(await page.textContent("body"), /is not a name of this server/);
    // A page on that name is same-origin with it in the browser's eyes, so it may send
    // htmx's header and its own Origin; the Host names no one of ours, so nothing changes.
    await page.goto(`${foreign}/favicon.ico`);
    const before = await noteContents();
    const status = await page.evaluate(async (path) => {
      const r = await fetch(path, {
        method: "POST",
        headers: { "HX-Request": "true", "Content-Type": "application/x-www-form-urlencoded" },
        body: "content=forged+after+rebinding",
      });
      return r.status;
    }, `/admin/ws/${workspaceName}/notes`);
    assert.equal(status, 421);
    assert.deepEqual(await noteContents(), before);
  });

  test("raw requests: changes need our origin and htmx's header, and our own Host", async () => {
    const port = site.server.port;
    const ours = `127.0.0.1:${port}`;
    const cases = [
      { name: "no htmx header", host: ours, headers: { Origin: `http://${ours}` }, status: 403 },
      {
        name: "another origin",
        host: ours,
        headers: { "HX-Request": "true", Origin: "http://evil.example" },
        status: 403,
      },
      {
        name: "cross-site fetch",
        host: ours,
        headers: { "HX-Request": "true", "Sec-Fetch-Site": "cross-site" },
        status: 403,
      },
      { name: "no origin at all", host: ours, headers: { "HX-Request": "true" }, status: 403 },
      {
        name: "a foreign Host with its own origin",
        host: `evil.example:${port}`,
        headers: { "HX-Request": "true", Origin: `http://evil.example:${port}` },
        status: 421,
      },
      {
        name: "our own page",
        host: ours,
        headers: { "HX-Request": "true", Origin: `http://${ours}` },
        status: 200,
        adds: true,
      },
      {
        name: "our own page by name",
        host: `localhost:${port}`,
        headers: { "HX-Request": "true", "Sec-Fetch-Site": "same-origin" },
        status: 200,
        adds: true,
      },
    ];
    let added = (await noteContents()).length;
    for (const c of cases) {
      const body = `content=${encodeURIComponent(`raw probe: ${c.name}`)}`;
      const head = [
        `POST /admin/ws/${workspaceName}/notes HTTP/1.1`,
        `Host: ${c.host}`,
        "Connection: close",
        "Content-Type: application/x-www-form-urlencoded",
        `Content-Length: ${Buffer.byteLength(body)}`,
        ...Object.entries(c.headers).map(([k, v]) => `${k}: ${v}`),
      ];
      const r = await rawExchange(port, `${head.join("\r\n")}\r\n\r\n${body}`);
      assert.equal(r.status, c.status, `${c.name}: ${r.head}\n${r.body}`);
      if (c.adds) added += 1;
      assert.equal((await noteContents()).length, added, c.name);
    }
    // Reading is refused under a foreign Host too, and every admin reply carries the policy.
    for (const [host, status] of [
      [`evil.example:${port}`, 421],
      [`${reboundHost}:${port}`, 421],
      [ours, 200],
    ]) {
      const r = await rawExchange(port, `GET /admin/ HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      assert.equal(r.status, status, host);
      if (status !== 200) continue;
      assert.match(r.head, /\r\ncontent-security-policy: default-src 'self'; script-src 'self'/i);
    }
  });
});

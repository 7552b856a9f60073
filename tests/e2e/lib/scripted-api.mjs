// A scripted stand-in for the model's Messages API on loopback, for running the real Claude
// Code headless: each request of the main agent (one that offers tools) gets the next answer
// of the script: a tool call or a text, sent as a stream or as one JSON reply as asked. Other
// requests (titles, summaries) get a short text. Every request is kept, so a test reads back
// what reached the model: the hooks' added context, the tool results.

import { createServer } from "node:http";

export class ScriptedAPI {
  // `keep: false` keeps no requests (a long benchmark).
  constructor({ keep = true } = {}) {
    this.keep = keep;
    this.requests = [];
    this.script = [];
    this.served = 0;
    this.answered = 0;
    this.otherwise = null;
  }

  // The answer to the main agent's requests once the script has run out (a function of the
  // request); without one, a short text.
  answerOtherwise(fn) {
    this.otherwise = fn;
  }

  // The answers to come, in order: { tool, input } or { text } or a function of the request
  // that returns one of them.
  play(steps) {
    this.script = [...steps];
  }

  // The main agent's requests since the start.
  get agentRequests() {
    return this.requests.filter((r) => r.agent);
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => this.answer(req, res, Buffer.concat(chunks).toString("utf8")));
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve));
  }

  answer(req, res, text) {
    let body = {};
    try {
      body = JSON.parse(text);
    } catch {}
    const tools = (body.tools ?? []).map((t) => t.name);
    const agent = req.url.startsWith("/v1/messages?") || req.url === "/v1/messages"
      ? tools.some((t) => t === "Bash" || t.startsWith("mcp__"))
      : false;
    const record = { url: req.url, body, tools, agent, text };
    if (this.keep) this.requests.push(record);
    if (!req.url.startsWith("/v1/messages") || req.url.includes("count_tokens")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ input_tokens: 1 }));
      return;
    }
    let step = { text: "ok" };
    if (agent && this.script.length > 0) {
      step = this.script.shift();
      if (typeof step === "function") step = step(record);
      this.served++;
    } else if (agent && this.otherwise) {
      step = this.otherwise(record);
    }
    // Every tool call's ID is new: the application pairs results with calls by it.
    this.answered++;
    const block = step.tool
      ? { type: "tool_use", id: `toolu_${this.answered}`, name: step.tool, input: step.input ?? {} }
      : { type: "text", text: step.text };
    const stop = step.tool ? "tool_use" : "end_turn";
    if (body.stream) {
      stream(res, body.model, block, stop);
    } else {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(message(body.model, [block], stop)));
    }
  }
}

function message(model, content, stop) {
  return {
    id: `msg_${Date.now()}`,
    type: "message",
    role: "assistant",
    model: model ?? "scripted",
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 1, output_tokens: 1 },
  };
}

function stream(res, model, block, stop) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send("message_start", { message: message(model, [], null) });
  if (block.type === "tool_use") {
    send("content_block_start", { index: 0, content_block: { ...block, input: {} } });
    send("content_block_delta", {
      index: 0,
      delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) },
    });
  } else {
    send("content_block_start", { index: 0, content_block: { type: "text", text: "" } });
    send("content_block_delta", { index: 0, delta: { type: "text_delta", text: block.text } });
  }
  send("content_block_stop", { index: 0 });
  send("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 1 } });
  send("message_stop", {});
  res.end();
}

// Everything of a request that Claude Code puts before the model: its messages and system
// prompt as one text, to look for what the hooks added.
export function requestText(record) {
  return JSON.stringify([record.body.system ?? "", record.body.messages ?? []]);
}

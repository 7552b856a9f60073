// The scripted model of the Claude Code session benchmark: every session's agent runs the
// shell tool `true` a fixed number of times and then ends its turn. Prints the address it
// listens on as one line, and serves until its standard input closes. With
// PALVERO_BENCH_MODEL_LOG set it appends a line per agent request to that file (the time in
// ms, the request's size in bytes, the tool calls made so far): the gaps between requests show
// where a session's time goes, and the sizes what injected context adds to each request.
//
//   node bench/scripted_model.mjs <tool calls per session>

import { appendFileSync } from "node:fs";
import { ScriptedAPI } from "../tests/e2e/lib/scripted-api.mjs";

const log = process.env.PALVERO_BENCH_MODEL_LOG;

const calls = Number(process.argv[2] ?? "8");
const model = await new ScriptedAPI({ keep: false }).start();
model.answerOtherwise((record) => {
  const made = (record.body.messages ?? [])
    .filter((m) => m.role === "assistant" && Array.isArray(m.content))
    .flatMap((m) => m.content)
    .filter((b) => b.type === "tool_use").length;
  if (log) {
    const ms = performance.timeOrigin + performance.now();
    appendFileSync(log, `${ms.toFixed(1)} ${Buffer.byteLength(record.text)} ${made}\n`);
  }
  return made < calls
    ? { tool: "Bash", input: { command: "true", description: "Nothing" } }
    : { text: "done" };
});
process.stdout.write(`${model.base}\n`);
process.stdin.resume();
process.stdin.on("end", async () => {
  await model.stop();
  process.exit(0);
});

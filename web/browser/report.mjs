// Reporter for node's test runner: one line per test (suite file, test name, time), the failures
// in full, then the counts.
import path from "node:path";

function show(value) {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export default async function* report(source) {
  const counts = { pass: 0, fail: 0, skipped: 0 };
  const failures = [];
  for await (const { type, data } of source) {
    if (type === "test:stderr" || type === "test:stdout") {
      yield data.message;
      continue;
    }
    if (type !== "test:pass" && type !== "test:fail") continue;
    // Suites report their own outcome too; only the tests in them are counted.
    if (data.details?.type === "suite") continue;
    const where = data.file ? `${path.basename(data.file)}: ` : "";
    const ms = Math.round(data.details?.duration_ms ?? 0);
    if (data.skip || data.todo) {
      counts.skipped += 1;
      continue;
    }
    if (type === "test:pass") {
      counts.pass += 1;
      yield `  ok    ${where}${data.name} (${ms} ms)\n`;
    } else {
      counts.fail += 1;
      const error = data.details?.error;
      // The runner wraps what the test threw; its stack carries the message and the difference.
      const thrown = error?.cause ?? error;
      let text = thrown?.stack ?? String(thrown);
      // A message of the test's own replaces the assertion's difference in the stack.
      if (thrown?.code === "ERR_ASSERTION" && !thrown.generatedMessage) {
        text += `\nactual:   ${show(thrown.actual)}\nexpected: ${show(thrown.expected)}`;
      }
      failures.push(`FAILED ${where}${data.name}\n${text.replace(/^/gm, "    ")}\n`);
      yield `  FAIL  ${where}${data.name} (${ms} ms)\n`;
    }
  }
  if (failures.length > 0) yield `\n${failures.join("\n")}`;
  yield `\n${counts.pass} passed, ${counts.fail} failed, ${counts.skipped} skipped\n`;
}

// Serves the built page the way the native shell does: the three files of dist/ and nothing else,
// "/" standing for the HTML, which carries the page's Content-Security-Policy. With "hosted" in
// its query the HTML loads the transport script first, as the page host serves it, and the
// server's FakeHost answers the script's bridge.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { FakeHost } from "./fake-host.mjs";

export const SCRIPT_PATH = "/assets/index-BoFQtZpP.js";
export const STYLESHEET_PATH = "/assets/index-CxQ2icD5.css";
export const HTML_PATH = "/index.html";
export const TRANSPORT_PATH = "/.lindevar/transport.js";
const TRANSPORT_SOURCE = path.join(path.dirname(fileURLToPath(import.meta.url)), "../src/shell/transport.js");
const TRANSPORT_TAG = `<script src="${TRANSPORT_PATH}"></script>`;

const BASE_POLICY =
  "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; style-src 'self' 'unsafe-inline'";

const CONTENT_TYPES = {
  [HTML_PATH]: "text/html; charset=utf-8",
  [STYLESHEET_PATH]: "text/css; charset=utf-8",
  [SCRIPT_PATH]: "text/javascript; charset=utf-8",
  [TRANSPORT_PATH]: "text/javascript; charset=utf-8",
};

// Only the content of a script element without `src` runs inline; an external script adds nothing
// to the policy beyond 'self'.
export function inlineScriptHashes(html) {
  const hashes = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const [, attributes, content] = match;
    if (/\bsrc\s*=/i.test(attributes)) continue;
    hashes.push(`'sha256-${createHash("sha256").update(content, "utf8").digest("base64")}'`);
  }
  return hashes;
}

export function pagePolicy(html) {
  return [BASE_POLICY, ["script-src", "'self'", ...inlineScriptHashes(html)].join(" ")].join("; ");
}

// Resolves with { origin, policy, host, close() }. The files are read once, so a rebuild while the
// server runs does not mix two builds.
export async function startPageServer(distDir) {
  const files = new Map();
  for (const key of [HTML_PATH, STYLESHEET_PATH, SCRIPT_PATH]) {
    files.set(key, readFileSync(path.join(distDir, key)));
  }
  files.set(TRANSPORT_PATH, readFileSync(TRANSPORT_SOURCE));
  const html = files.get(HTML_PATH).toString("utf8");
  const policy = pagePolicy(html);
  const hostedHtml = Buffer.from(html.replace(/<head>/i, (head) => head + TRANSPORT_TAG), "utf8");
  const host = new FakeHost();

  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const key = url.pathname === "/" ? HTML_PATH : url.pathname;
    const body = key === HTML_PATH && url.searchParams.has("hosted") ? hostedHtml : files.get(key);
    if (!body || (request.method !== "GET" && request.method !== "HEAD")) {
      response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
      response.end("not found");
      return;
    }
    const headers = { "Content-Type": CONTENT_TYPES[key], "Cache-Control": "no-store" };
    if (key === HTML_PATH) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(request.method === "HEAD" ? undefined : body);
  });

  server.on("upgrade", (request, socket, head) => host.handleUpgrade(request, socket, head));

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    host,
    close: () =>
      new Promise((resolve) => {
        host.close();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

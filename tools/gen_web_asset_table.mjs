#!/usr/bin/env node
// Turns the built page (web/dist) into one C++ source that defines
// lindevar::shell::embedded_web_asset_table(): every file brotli-compressed into a static array,
// plus the script's SHA-256 source for the page's Content-Security-Policy.
//
// usage: node gen_web_asset_table.mjs <dist directory> <output .cpp>

import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants as zlib } from "node:zlib";

// Table key -> path inside dist. The page's HTML names the two assets, so their names are fixed.
const ASSETS = [
  { key: "/index.html", file: "index.html" },
  { key: "/assets/index-CxQ2icD5.css", file: "assets/index-CxQ2icD5.css" },
  { key: "/assets/index-BoFQtZpP.js", file: "assets/index-BoFQtZpP.js", script: true },
];

function die(message) {
  process.stderr.write(`gen_web_asset_table: ${message}\n`);
  process.exit(1);
}

function listFiles(root, dir = root) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...listFiles(root, path));
    else found.push(relative(root, path).split(sep).join("/"));
  }
  return found;
}

function compress(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [zlib.BROTLI_PARAM_QUALITY]: 11,
      [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function byteArray(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const row = Array.from(bytes.subarray(i, i + 16), (b) => `0x${b.toString(16).padStart(2, "0")}`);
    lines.push(`    ${row.join(", ")},`);
  }
  return lines.join("\n");
}

// Only characters that need no escaping in a C++ string literal are expected in keys and sources.
function cppString(text) {
  if (!/^[\x20-\x7e]*$/.test(text) || /["\\]/.test(text)) die(`cannot write ${JSON.stringify(text)} as a C++ literal`);
  return `"${text}"`;
}

function main(argv) {
  if (argv.length !== 2) die("usage: gen_web_asset_table.mjs <dist directory> <output .cpp>");
  const [dist, output] = argv;
  let present;
  try {
    if (!statSync(dist).isDirectory()) die(`${dist} is not a directory`);
    present = listFiles(dist);
  } catch (error) {
    die(`cannot read ${dist}: ${error.message}`);
  }

  const expected = new Set(ASSETS.map((a) => a.file));
  const missing = ASSETS.filter((a) => !present.includes(a.file)).map((a) => a.file);
  const extra = present.filter((f) => !expected.has(f)).sort();
  if (missing.length > 0) die(`${dist} lacks ${missing.join(", ")}`);
  if (extra.length > 0) die(`${dist} holds files the page must not have: ${extra.join(", ")}`);

  const arrays = [];
  const entries = [];
  const hashes = [];
  ASSETS.forEach((asset, index) => {
    const bytes = readFileSync(join(dist, asset.file));
    const name = `kAsset${index}`;
    arrays.push(
      `// ${asset.key}: ${bytes.length} bytes\nalignas(16) constexpr std::uint8_t ${name}[] = {\n${byteArray(compress(bytes))}\n};`,
    );
    entries.push(`  table.assets.emplace(${cppString(asset.key)}, std::span<const std::uint8_t>(${name}));`);
    if (asset.script) {
      const digest = createHash("sha256").update(bytes).digest("base64");
      hashes.push(`  table.global_hashes.push_back(HashSource{HashKind::script, ${cppString(`'sha256-${digest}'`)}});`);
    }
  });

  const source = `// Generated from web/dist by tools/gen_web_asset_table.mjs at build time. Do not edit.
#include <cstdint>
#include <span>
#include <vector>

#include "shell/assets/web_assets.hpp"

namespace lindevar::shell {
namespace {

${arrays.join("\n\n")}

}  // namespace

WebAssetTable embedded_web_asset_table() {
  WebAssetTable table;
${entries.join("\n")}
${hashes.join("\n")}
  table.page_hashes.emplace("/index.html", std::vector<HashSource>{});
  return table;
}

}  // namespace lindevar::shell
`;

  // Written beside the target and renamed, so a failed run never leaves half a source behind.
  mkdirSync(dirname(output), { recursive: true });
  const temporary = `${output}.tmp`;
  writeFileSync(temporary, source);
  renameSync(temporary, output);
}

main(process.argv.slice(2));

// The page server, the policy it sends, and the fake native side's own behaviour.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, ok, trustedDefaults, TEST_LIMIT, useBrowser } from "../harness.mjs";
import { HTML_PATH, SCRIPT_PATH, STYLESHEET_PATH, TRANSPORT_PATH, inlineScriptHashes, pagePolicy } from "../server.mjs";

const BASE =
  "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; style-src 'self' 'unsafe-inline'";

// One browser for the whole file.
const env = useBrowser();

describe("page server", () => {
  test("serves exactly the page's files and the transport, the policy only on the HTML", TEST_LIMIT, async () => {
    const cases = [
      { path: "/", status: 200, type: "text/html", policy: true },
      { path: HTML_PATH, status: 200, type: "text/html", policy: true },
      { path: SCRIPT_PATH, status: 200, type: "text/javascript", policy: false },
      { path: STYLESHEET_PATH, status: 200, type: "text/css", policy: false },
      { path: TRANSPORT_PATH, status: 200, type: "text/javascript", policy: false },
      { path: "/src/main.jsx", status: 404 },
      { path: "/assets/", status: 404 },
      { path: "/index.htm", status: 404 },
      { path: "/favicon.ico", status: 404 },
    ];
    for (const c of cases) {
      const response = await fetch(env.server.origin + c.path);
      assert.equal(response.status, c.status, c.path);
      if (c.status !== 200) continue;
      assert.ok(response.headers.get("content-type").startsWith(c.type), c.path);
      assert.equal(response.headers.get("content-security-policy"), c.policy ? env.server.policy : null, c.path);
    }
  });

  test("the built page's policy is the shell's, with script-src 'self' for its external module", TEST_LIMIT, () => {
    assert.equal(env.server.policy, `${BASE}; script-src 'self'`);
  });

  test("an inline script adds its sha256 digest; an external one adds nothing", TEST_LIMIT, () => {
    const html =
      '<html><head><script type="module" src="/a.js"></script><script>alert(1)</script>' +
      "<SCRIPT type=module>\nlet x = 'ü';\n</SCRIPT></head></html>";
    // Digests of "alert(1)" and of "\nlet x = 'ü';\n" as UTF-8.
    const expected = ["'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='", "'sha256-lWOovO1TKc0ovuhhyCV3ENKw76czPfp2xy/MFwX1P9w='"];
    assert.deepEqual(inlineScriptHashes(html), expected);
    assert.equal(pagePolicy(html), `${BASE}; script-src 'self' ${expected.join(" ")}`);
  });
});

describe("fake native side", () => {
  test("answers the start-up read and takes both subscriptions through the transport", TEST_LIMIT, async () => {
    const p = await env.openPage({ defaults: trustedDefaults() });
    await eventually(async () => assert.deepEqual((await p.calls())[0], { cmd: "state", args: {} }));
    const subscriptions = await p.subscriptions();
    assert.deepEqual(subscriptions.map((s) => s.event).sort(), ["clipboard-watching-changed", "device-event"]);
    for (const s of subscriptions) assert.deepEqual(s.target, { kind: "Any" });
  });

  test("sees a policy violation when the page runs an inline script", TEST_LIMIT, async () => {
    const p = await env.openPage({ defaults: { state: ok(null) } });
    await p.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__ran = true";
      document.head.append(script);
    });
    await eventually(async () => assert.ok((await p.violations()).length > 0));
    assert.equal(await p.evaluate(() => window.__ran), undefined);
    p.violationsExpected = true;
  });
});

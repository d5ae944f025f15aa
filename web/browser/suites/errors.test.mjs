// The texts a failure shows, when the alert is cleared, and the two places where the page departs
// from its earlier behaviour: a forgotten invite and visible copy/download failures.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, fail, hold, ok, snapshot, thrown, TEST_LIMIT, useBrowser } from "../harness.mjs";
import {
  CODE_TEXTS, DEFAULT_FALLBACK, INVITE, OTHER_INVITE, WATCHING_FALLBACK, button, cardTexts, openTrusted,
  pairingForms,
} from "../fixtures.mjs";

const APPROVED = { status: "approved", verificationCode: "1", bootstrap: { groupId: "group-2", device: { id: "d2" } } };

// Sends `text` and waits until the send's answer has been applied.
async function sendText(p, text) {
  const before = (await p.callsOf("send_text")).length;
  await p.page.locator("textarea").fill(text);
  await p.testId("text-send").click();
  await eventually(async () => assert.equal((await p.callsOf("send_text")).length, before + 1));
  await p.settle();
}

// One browser for the whole file.
const env = useBrowser();

describe("error texts", () => {
  test("a failing action shows the text chosen by the code alone", TEST_LIMIT, async () => {
    const cases = [
      ...Object.entries(CODE_TEXTS).map(([code, text]) => ({ error: `${code}: native detail`, text })),
      { error: "RATE_LIMITED: Too many transfers (retry in 42s)", text: CODE_TEXTS.RATE_LIMITED },
      { error: "BUSY", text: CODE_TEXTS.BUSY },
      { error: "INVALID_INVITE:", text: CODE_TEXTS.INVALID_INVITE },
      { error: "rate_limited: lower case", text: DEFAULT_FALLBACK },
      { error: " BUSY: leading blank", text: DEFAULT_FALLBACK },
      { error: "HTTP_404 Not Found: Request failed", text: DEFAULT_FALLBACK },
      { error: "CREDENTIAL_STORE: locked", text: DEFAULT_FALLBACK },
      { error: "FILE_READ: gone", text: DEFAULT_FALLBACK },
      { error: "Command send_text not found", text: DEFAULT_FALLBACK },
      { error: "", text: DEFAULT_FALLBACK },
      { error: { message: "BUSY: an object, not a text" }, text: DEFAULT_FALLBACK },
      { error: 42, text: DEFAULT_FALLBACK },
      { error: null, text: DEFAULT_FALLBACK },
    ];
    const p = await openTrusted(env);
    for (const c of cases) {
      await p.push("send_text", fail(c.error));
      await sendText(p, "текст");
      assert.equal(await p.alertText(), c.text, JSON.stringify(c.error));
    }
    // A failed send leaves the feed as it was and empties the text area all the same.
    assert.equal((await cardTexts(p)).length, 2);
    assert.equal(await p.page.locator("textarea").inputValue(), "");
  });

  test("a host object's Error rejection is read by its message", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { host: true });
    await p.push("send_text", thrown("UNAUTHORIZED: revoked"));
    await sendText(p, "x");
    assert.equal(await p.alertText(), CODE_TEXTS.UNAUTHORIZED);
  });

  test("the watching toggle falls back to its own text", TEST_LIMIT, async () => {
    const cases = [
      { error: "HTTP_500 Internal Server Error: Request failed", text: WATCHING_FALLBACK },
      { error: "CLIPBOARD_UNAVAILABLE: Clipboard listener could not start", text: CODE_TEXTS.CLIPBOARD_UNAVAILABLE },
      { error: "DISCONNECTED: Device is not connected", text: CODE_TEXTS.DISCONNECTED },
    ];
    const p = await openTrusted(env);
    for (const c of cases) {
      await p.push("set_clipboard_watching", fail(c.error));
      await p.testId("clipboard-watching").click();
      await p.expectAlert(c.text);
      // The toggle shows what it showed before.
      assert.equal(await p.testId("clipboard-watching").innerText(), "Приостановить буфер");
    }
  });

  test("every action clears the alert when it starts, also one that then succeeds", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { set_clipboard_watching: hold() } });
    await p.push("send_text", fail("BUSY"));
    await sendText(p, "x");
    assert.equal(await p.alertText(), CODE_TEXTS.BUSY);
    await p.testId("clipboard-watching").click();
    await p.waitHeld("set_clipboard_watching");
    assert.equal(await p.alertText(), null);
    await p.release("set_clipboard_watching", ok(snapshot("trusted", { clipboardWatching: false })));
    assert.equal(await p.alertText(), null);
  });
});

describe("copy and download failures", () => {
  test("show the mapped text, without busy and without clearing the alert first", TEST_LIMIT, async () => {
    const cases = [
      { cmd: "copy_text", press: (p) => p.testId("text-copy"), outcome: fail("BUSY"), text: CODE_TEXTS.BUSY },
      { cmd: "copy_text", press: (p) => p.testId("text-copy"), outcome: fail("CLIPBOARD_UNAVAILABLE: Main window is missing"), text: CODE_TEXTS.CLIPBOARD_UNAVAILABLE },
      { cmd: "copy_text", press: (p) => p.testId("text-copy"), outcome: fail("INVALID_TRANSFER: text is missing"), text: DEFAULT_FALLBACK },
      { cmd: "download_file", press: (p) => p.testId("file-download").first(), outcome: fail("NETWORK_UNAVAILABLE: reset"), text: CODE_TEXTS.NETWORK_UNAVAILABLE },
      { cmd: "download_file", press: (p) => p.testId("file-download").first(), outcome: fail("FILE_WRITE: disk full"), text: DEFAULT_FALLBACK },
      // A success leaves the earlier alert alone.
      { cmd: "copy_text", press: (p) => p.testId("text-copy"), outcome: ok(null), text: CODE_TEXTS.RATE_LIMITED },
      { cmd: "download_file", press: (p) => p.testId("file-download").first(), outcome: ok(null), text: CODE_TEXTS.RATE_LIMITED },
    ];
    for (const c of cases) {
      const label = `${c.cmd} ${JSON.stringify(c.outcome)}`;
      const p = await openTrusted(env, { defaults: { [c.cmd]: hold() } });
      await p.push("send_text", fail("RATE_LIMITED: x"));
      await sendText(p, "x");
      await c.press(p).click();
      await p.waitHeld(c.cmd);
      assert.equal(await p.alertText(), CODE_TEXTS.RATE_LIMITED, label);
      assert.ok(await button(p, "Подключить устройство").isEnabled(), label);
      assert.ok(await p.testId("clipboard-watching").isEnabled(), label);
      await p.release(c.cmd, c.outcome);
      await p.expectAlert(c.text);
    }
  });
});

describe("the invite after leaving the group", () => {
  // Leaves "trusted" one way, pairs again by a join and its approval, and asks to connect a device.
  for (const route of ["logout", "revocation"]) {
    test(`is forgotten after a ${route}: no dialog on return, and a new invite is issued`, TEST_LIMIT, async () => {
      const p = await openTrusted(env, { defaults: { logout: ok(null), join_group: ok({ status: "pending", verificationCode: "1" }), pairing_status: ok(APPROVED) } });
      await p.push("issue_invite", ok(INVITE), ok(OTHER_INVITE));
      await button(p, "Подключить устройство").click();
      await eventually(async () => assert.equal(await p.testId("pairing-code").innerText(), INVITE.code));

      if (route === "logout") {
        await button(p, "Закрыть").click();
        await p.setDefault("state", ok(snapshot("disconnected")));
        await button(p, "Выйти").click();
      } else {
        // Revoked while the dialog is open.
        await p.setDefault("state", ok(snapshot("revoked")));
        await p.emit("device-event", { type: "session.revoked" });
      }
      await p.testId("create-group").waitFor();

      await p.setDefault("state", ok(snapshot("pending")));
      const { join } = pairingForms(p);
      await join.getByLabel("Код приглашения").fill("NEW-GRP");
      await join.getByLabel("Имя этого устройства").fill("ПК");
      await p.testId("join-group").click();
      await p.testId("pairing-verification").waitFor();
      await p.setDefault("state", ok(snapshot("trusted")));
      await p.advance(2_000);
      await p.page.locator("header.topbar").waitFor();
      await p.settle();
      assert.equal(await p.page.locator("dialog").count(), 0, "the dialog stays closed");

      await button(p, "Подключить устройство").click();
      await eventually(async () => assert.equal(await p.testId("pairing-code").innerText(), OTHER_INVITE.code));
      assert.equal((await p.callsOf("issue_invite")).length, 2);
    });
  }
});

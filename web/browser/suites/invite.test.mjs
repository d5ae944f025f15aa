// The invite dialog: what it shows, when the remembered invite is used again, and how it closes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, fail, ok, snapshot, START_TIME, trustedDefaults, TEST_LIMIT, useBrowser } from "../harness.mjs";
import { CODE_TEXTS, INVITE, OTHER_INVITE, button, openPairing, openTrusted, pairingForms } from "../fixtures.mjs";

const code = (p) => p.testId("pairing-code").innerText();

async function connect(p) {
  await button(p, "Подключить устройство").click();
  await p.testId("pairing-code").waitFor();
}

async function close(p, how) {
  if (how === "Escape") await p.page.keyboard.press("Escape");
  else await button(p, "Закрыть").click();
  await eventually(async () => assert.equal(await p.page.locator("dialog").count(), 0));
}

// One browser for the whole file.
const env = useBrowser();

describe("invite dialog", () => {
  test("shows the code, the steps and the expiry time with a leading zero, as a modal dialog", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok(INVITE) } });
    await connect(p);
    const dialog = p.page.locator("dialog.invite-dialog.card");
    assert.ok(await dialog.evaluate((d) => d.open && d.matches(":modal")));
    assert.equal(await dialog.getAttribute("aria-labelledby"), "invite-title");
    assert.equal(await dialog.locator("#invite-title").innerText(), "Введите этот код на втором устройстве");
    assert.equal(await dialog.locator(".eyebrow").textContent(), "Подключение устройства");
    assert.equal(await code(p), "K7P-2QX");
    assert.deepEqual(await dialog.locator("ol li").allInnerTexts(), [
      "Откройте Lindevar на втором устройстве и выберите «Подключиться».",
      "Введите код приглашения и имя устройства.",
      "Сравните проверочные коды на двух устройствах и нажмите «Подтвердить» на этом.",
    ]);
    // 06:05 UTC is 09:05 in the page's time zone.
    assert.equal(await dialog.locator(".invite-expiry").innerText(), "Код действует до 09:05. После истечения создайте новое приглашение.");
    // The rest of the page is inert while the dialog is open.
    await assert.rejects(button(p, "Выйти").click({ timeout: 300 }));
  });

  test("the remembered invite is shown again while valid and replaced from its expiry on", TEST_LIMIT, async () => {
    const p = await openTrusted(env);
    await p.push("issue_invite", ok(INVITE), ok(OTHER_INVITE));
    const expiry = Date.parse(INVITE.expiresAt);
    const steps = [
      { at: START_TIME, how: "Закрыть", shows: INVITE.code, issued: 1 },
      { at: START_TIME, how: "Escape", shows: INVITE.code, issued: 1 },
      { at: expiry - 1, how: "Закрыть", shows: INVITE.code, issued: 1 },
      { at: expiry, how: "Закрыть", shows: OTHER_INVITE.code, issued: 2 },
    ];
    await connect(p);
    for (const step of steps) {
      await close(p, step.how);
      await p.page.clock.setSystemTime(step.at);
      await connect(p);
      assert.equal(await code(p), step.shows, JSON.stringify(step));
      assert.equal((await p.callsOf("issue_invite")).length, step.issued, JSON.stringify(step));
    }
  });

  test("an expiry that cannot be read as a date-time counts as valid", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok({ code: "ODD-ONE", expiresAt: "soon" }) } });
    await connect(p);
    await close(p, "Закрыть");
    await p.page.clock.setSystemTime(START_TIME + 365 * 24 * 3600_000);
    await connect(p);
    assert.equal((await p.callsOf("issue_invite")).length, 1);
  });

  test("a failed cancel keeps the dialog and its code, with the mapped text", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok(INVITE), cancel_invite: fail("NETWORK_UNAVAILABLE: x") } });
    await connect(p);
    await button(p, "Отменить приглашение").click();
    await p.expectAlert(CODE_TEXTS.NETWORK_UNAVAILABLE);
    assert.equal(await code(p), INVITE.code);
    assert.ok(await p.page.locator("dialog").evaluate((d) => d.open));
  });

  test("a create whose invite fails leaves the workspace with the alert and no dialog", TEST_LIMIT, async () => {
    const p = await openPairing(env, {
      defaults: { ...trustedDefaults(), create_group: ok({}), issue_invite: fail("RATE_LIMITED: x") },
      queues: { state: [ok(snapshot("disconnected"))] },
    });
    await pairingForms(p).create.getByLabel("Имя этого устройства").fill("ПК");
    await p.testId("create-group").click();
    await p.expectAlert(CODE_TEXTS.RATE_LIMITED);
    assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер");
    assert.equal(await p.page.locator("dialog").count(), 0);
  });
});

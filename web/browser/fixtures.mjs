// Records the native side answers with in the suites, and the page's flows the suites share.
import assert from "node:assert/strict";
import { eventually, ok, snapshot, START_TIME, trustedDefaults } from "./harness.mjs";

export const DEFAULT_FALLBACK = "Не удалось выполнить действие. Попробуйте ещё раз.";
export const STARTUP_FAILURE = "Не удалось открыть сохранённое подключение";
export const WATCHING_FALLBACK =
  "Не удалось изменить состояние синхронизации. Перезапустите приложение и попробуйте снова.";

// The eight codes the page knows, with the texts it shows for them.
export const CODE_TEXTS = {
  NETWORK_UNAVAILABLE: "Не удалось установить соединение с сервером. Проверьте интернет и попробуйте ещё раз.",
  UNAUTHORIZED: "Доступ к группе отозван. Подключите устройство заново.",
  DISCONNECTED: "Нет подключения к группе. Подключите устройство заново.",
  BUSY: "Буфер обмена занят другим приложением. Повторите действие через несколько секунд.",
  CLIPBOARD_UNAVAILABLE: "Не удалось запустить синхронизацию буфера. Перезапустите приложение и попробуйте снова.",
  RATE_LIMITED: "Слишком много передач или запросов. Подождите минуту и повторите попытку.",
  GROUP_DEVICE_LIMIT: "В группе уже 10 устройств. Отключите одно из них перед добавлением нового.",
  INVALID_INVITE: "Код приглашения неверен или срок его действия истёк. Создайте новый код на первом устройстве.",
};

export const SELF = { id: "device-self", name: "Рабочий ПК", platform: "windows", online: true, isCurrent: true };
export const PHONE = { id: "device-phone", name: "Телефон", platform: "android", online: false, isCurrent: false };
export const REQUEST = { id: "request-1", verificationCode: "482913" };

export const TEXT_ITEM = {
  id: "transfer-text",
  kind: "text",
  senderName: "Телефон",
  createdAt: "2030-01-15T05:58:07Z",
  expiresAt: "2030-01-15T06:13:07Z",
  text: "первая строка\n  вторая  строка",
  source: "manual",
};
export const FILE_ITEM = {
  id: "transfer-files",
  kind: "file",
  senderName: "Ноутбук",
  createdAt: "2030-01-15T05:59:00Z",
  expiresAt: "2030-01-15T06:02:00Z",
  files: [
    { id: "file-a", name: "отчёт.pdf", size: 1280 },
    { id: "file-b", name: "photo.jpg", size: 1048576 },
  ],
};

export function sentTextItem(id, text) {
  return { id, kind: "text", senderName: "Рабочий ПК", createdAt: "2030-01-15T06:00:00Z", expiresAt: "2030-01-15T06:15:00Z", text };
}

export const INVITE = { code: "K7P-2QX", expiresAt: new Date(START_TIME + 5 * 60_000).toISOString() };
export const OTHER_INVITE = { code: "ZZ9-PLQ", expiresAt: new Date(START_TIME + 10 * 60_000).toISOString() };

export const button = (p, name) => p.page.getByRole("button", { name, exact: true });

// Opens the page of a trusted device and waits until its lists have arrived.
export async function openTrusted(env, { devices = [SELF, PHONE], pending = [], items = [TEXT_ITEM, FILE_ITEM], platform = "windows", clipboardWatching = true, defaults = {}, queues = {}, host = false, width, height } = {}) {
  const p = await env.openPage({
    host,
    queues,
    width,
    height,
    defaults: {
      ...trustedDefaults({ platform, clipboardWatching }),
      list_devices: ok(devices),
      list_pending_pairings: ok(pending),
      get_feed: ok({ items }),
      ...defaults,
    },
  });
  await eventually(async () => assert.equal((await p.callsOf("get_feed")).length, 1));
  await p.settle();
  return p;
}

export async function openPairing(env, { status = "disconnected", defaults = {}, queues = {} } = {}) {
  const p = await env.openPage({ defaults: { state: ok(snapshot(status)), ...defaults }, queues });
  await p.page.getByTestId("create-group").waitFor();
  return p;
}

// The two forms of the pairing screen, in document order.
export function pairingForms(p) {
  const forms = p.page.locator("form");
  return { create: forms.nth(0), join: forms.nth(1) };
}

// The cards of the feed, each as its shown text, in order.
export async function cardTexts(p) {
  return p.page.getByTestId("feed").locator("article").allInnerTexts();
}

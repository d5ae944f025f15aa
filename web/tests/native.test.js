import { afterEach, describe, expect, it, vi } from "vitest";
import * as glue from "../src/shell/glue.js";
import { createNativeApi, errorMessage, getNativeApi } from "../src/native.js";

// The real glue, watched: the bridge must hand it exactly the command name and the argument object.
vi.mock("../src/shell/glue.js", async (importOriginal) => {
  const real = await importOriginal();
  return { ...real, invoke: vi.fn(real.invoke) };
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.clearAllMocks();
});

const DEFAULT_TEXT = "Не удалось выполнить действие. Попробуйте ещё раз.";
const TEXTS = {
  NETWORK_UNAVAILABLE: "Не удалось установить соединение с сервером. Проверьте интернет и попробуйте ещё раз.",
  UNAUTHORIZED: "Доступ к группе отозван. Подключите устройство заново.",
  DISCONNECTED: "Нет подключения к группе. Подключите устройство заново.",
  BUSY: "Буфер обмена занят другим приложением. Повторите действие через несколько секунд.",
  CLIPBOARD_UNAVAILABLE: "Не удалось запустить синхронизацию буфера. Перезапустите приложение и попробуйте снова.",
  RATE_LIMITED: "Слишком много передач или запросов. Подождите минуту и повторите попытку.",
  GROUP_DEVICE_LIMIT: "В группе уже 10 устройств. Отключите одно из них перед добавлением нового.",
  INVALID_INVITE: "Код приглашения неверен или срок его действия истёк. Создайте новый код на первом устройстве.",
};
const OWN = "Свой запасной текст";

describe("errorMessage", () => {
  // `args` are passed as they stand, so a missing fallback and an explicit undefined both occur.
  const cases = [
    ...Object.entries(TEXTS).map(([code, text]) => ({ name: `${code} with a message`, args: [`${code}: detail`], text })),
    ...Object.entries(TEXTS).map(([code, text]) => ({ name: `bare ${code}`, args: [code], text })),
    { name: "disconnected", args: ["DISCONNECTED: Device is not connected"], text: TEXTS.DISCONNECTED },
    { name: "retry hint", args: ["RATE_LIMITED: Too many transfers (retry in 42s)"], text: TEXTS.RATE_LIMITED },
    { name: "colons in the message", args: ["RATE_LIMITED: a: b: c"], text: TEXTS.RATE_LIMITED },
    { name: "empty message", args: ["BUSY:"], text: TEXTS.BUSY },
    { name: "lower case", args: ["busy: clipboard"], text: DEFAULT_TEXT },
    { name: "mixed case", args: ["Rate_Limited: x"], text: DEFAULT_TEXT },
    { name: "leading blank", args: [" BUSY: x"], text: DEFAULT_TEXT },
    { name: "blank before the colon", args: ["BUSY : x"], text: DEFAULT_TEXT },
    { name: "code inside a longer word", args: ["BUSY_NOW: x"], text: DEFAULT_TEXT },
    { name: "HTTP status text", args: ["HTTP_404 Not Found: Request failed"], text: DEFAULT_TEXT },
    { name: "credential store", args: ["CREDENTIAL_STORE: locked"], text: DEFAULT_TEXT },
    { name: "file read", args: ["FILE_READ: denied"], text: DEFAULT_TEXT },
    { name: "shell's unknown command", args: ["Command state not found"], text: DEFAULT_TEXT },
    { name: "shell's bad arguments", args: ["invalid args `id` for command `approve_pairing`: missing"], text: DEFAULT_TEXT },
    { name: "object property name as code", args: ["constructor"], text: DEFAULT_TEXT },
    { name: "prototype name as code", args: ["__proto__: x"], text: DEFAULT_TEXT },
    { name: "empty string", args: [""], text: DEFAULT_TEXT },
    { name: "plain object with a code message", args: [{ message: "BUSY: x" }], text: DEFAULT_TEXT },
    { name: "array holding a code", args: [["BUSY"]], text: DEFAULT_TEXT },
    { name: "number", args: [404], text: DEFAULT_TEXT },
    { name: "null", args: [null], text: DEFAULT_TEXT },
    { name: "undefined", args: [undefined], text: DEFAULT_TEXT },
    { name: "symbol", args: [Symbol("BUSY")], text: DEFAULT_TEXT },
    { name: "Error with a code", args: [new Error("UNAUTHORIZED: revoked")], text: TEXTS.UNAUTHORIZED },
    { name: "Error subclass, bare code", args: [new TypeError("BUSY")], text: TEXTS.BUSY },
    { name: "Error without a code", args: [new Error("the window shell is not available")], text: DEFAULT_TEXT },
    { name: "Error with an empty message", args: [new Error("")], text: DEFAULT_TEXT },
    { name: "no fallback given", args: ["NOPE: x"], text: DEFAULT_TEXT },
    { name: "fallback passed as undefined", args: ["NOPE: x", undefined], text: DEFAULT_TEXT },
    { name: "own fallback, unknown code", args: ["NOPE: x", OWN], text: OWN },
    { name: "own fallback, non-string error", args: [{ code: "BUSY" }, OWN], text: OWN },
    { name: "own fallback, empty string", args: ["", OWN], text: OWN },
    { name: "own fallback, known code", args: ["CLIPBOARD_UNAVAILABLE: x", OWN], text: TEXTS.CLIPBOARD_UNAVAILABLE },
  ];

  it.each(cases)("$name", ({ args, text }) => {
    expect(errorMessage(...args)).toBe(text);
  });
});

// `sent` is the exact argument list the invoke function receives: no-parameter methods pass no object.
const METHODS = [
  { method: "state", params: [], sent: ["state"] },
  { method: "createGroup", params: ["Ноутбук"], sent: ["create_group", { name: "Ноутбук" }] },
  { method: "joinGroup", params: ["ab 12", " Телефон "], sent: ["join_group", { code: "ab 12", name: " Телефон " }] },
  { method: "pairingStatus", params: [], sent: ["pairing_status"] },
  { method: "listDevices", params: [], sent: ["list_devices"] },
  { method: "issueInvite", params: [], sent: ["issue_invite"] },
  { method: "cancelInvite", params: [], sent: ["cancel_invite"] },
  { method: "listPendingPairings", params: [], sent: ["list_pending_pairings"] },
  { method: "approvePairing", params: ["req-1"], sent: ["approve_pairing", { id: "req-1" }] },
  { method: "rejectPairing", params: ["req-2"], sent: ["reject_pairing", { id: "req-2" }] },
  { method: "revokeDevice", params: ["dev-3"], sent: ["revoke_device", { id: "dev-3" }] },
  { method: "renameSelf", params: ["Новое имя"], sent: ["rename_self", { name: "Новое имя" }] },
  { method: "getFeed", params: [], sent: ["get_feed", {}] },
  { method: "getFeed", params: ["cur/1?x"], sent: ["get_feed", { cursor: "cur/1?x" }] },
  { method: "sendText", params: ["  \n", 300], sent: ["send_text", { text: "  \n", ttlSeconds: 300 }] },
  {
    method: "copyText",
    params: [{ id: "t1", kind: "text", text: "hi", expiresAt: "2030-01-01T00:00:00Z", extra: [1] }],
    sent: ["copy_text", { transfer: { id: "t1", kind: "text", text: "hi", expiresAt: "2030-01-01T00:00:00Z", extra: [1] } }],
  },
  { method: "setClipboardWatching", params: [false], sent: ["set_clipboard_watching", { enabled: false }] },
  { method: "pickFiles", params: [], sent: ["pick_files"] },
  { method: "takeSharedPayload", params: [], sent: ["take_shared_payload"] },
  { method: "sendFiles", params: [["s2", "s1"], 180], sent: ["send_files", { sourceIds: ["s2", "s1"], ttlSeconds: 180 }] },
  { method: "downloadFile", params: ["tr-1", "f-9"], sent: ["download_file", { transferId: "tr-1", fileId: "f-9" }] },
  { method: "logout", params: [], sent: ["logout"] },
];

describe("createNativeApi", () => {
  it("has the 21 methods, in order", () => {
    const api = createNativeApi(() => Promise.resolve());
    expect(Object.keys(api)).toEqual([...new Set(METHODS.map((m) => m.method))]);
    expect(Object.keys(api)).toHaveLength(21);
  });

  it.each(METHODS)("$method($params) calls $sent.0 and hands back its promise", ({ method, params, sent }) => {
    const promise = Promise.reject("BUSY: held");
    promise.catch(() => {});
    const invoke = vi.fn(() => promise);
    const api = createNativeApi(invoke);

    expect(api[method](...params)).toBe(promise);
    expect(invoke).toHaveBeenCalledTimes(1);
    // Strict: a key holding undefined is not the same as a missing key.
    expect(invoke.mock.calls[0]).toStrictEqual(sent);
  });

  it("passes the feed item itself to copy_text", () => {
    const invoke = vi.fn(() => Promise.resolve(null));
    const item = { id: "t1", text: "x", expiresAt: "2030-01-01T00:00:00Z" };
    createNativeApi(invoke).copyText(item);
    expect(invoke.mock.calls[0][1].transfer).toBe(item);
  });
});

// A transport as the native shell installs it, recording each message the page sends.
function stubShell(extra = {}) {
  const sent = [];
  const transport = { send: (text) => sent.push(JSON.parse(text)), setReceiver: () => {} };
  vi.stubGlobal("window", { __LINDEVAR_TRANSPORT__: transport, ...extra });
  return sent;
}

describe("getNativeApi", () => {
  it("returns a truthy host object itself, so no command reaches the shell", async () => {
    const host = { state: vi.fn(() => Promise.resolve({ status: "trusted" })) };
    const sent = stubShell({ __LINDEVAR_NATIVE__: host });
    const api = getNativeApi();
    expect(api).toBe(host);
    await expect(api.state()).resolves.toEqual({ status: "trusted" });
    expect(sent).toEqual([]);
    expect(glue.invoke).not.toHaveBeenCalled();
  });

  it.each([
    { name: "absent", extra: {} },
    { name: "null", extra: { __LINDEVAR_NATIVE__: null } },
    { name: "false", extra: { __LINDEVAR_NATIVE__: false } },
    { name: "zero", extra: { __LINDEVAR_NATIVE__: 0 } },
    { name: "empty text", extra: { __LINDEVAR_NATIVE__: "" } },
  ])("with the host object $name, calls the shell with (command, arguments) only", ({ extra }) => {
    const sent = stubShell(extra);
    const api = getNativeApi();
    for (const { method, params } of METHODS) api[method](...params).catch(() => {});

    // On the wire a missing argument object is an empty one.
    expect(sent.map(({ cmd, args }) => [cmd, args])).toEqual(METHODS.map(({ sent: [cmd, args] }) => [cmd, args ?? {}]));
    for (const call of glue.invoke.mock.calls) expect(call, call[0]).toHaveLength(2);
    expect(glue.invoke).toHaveBeenCalledTimes(METHODS.length);
  });

  it("outside the window shell rejects calls with an Error that shows the fallback", async () => {
    vi.stubGlobal("window", undefined);
    const reason = await getNativeApi()
      .state()
      .then(
        () => "resolved",
        (error) => error,
      );
    expect(reason).toBeInstanceOf(Error);
    expect(errorMessage(reason)).toBe(DEFAULT_TEXT);
  });
});

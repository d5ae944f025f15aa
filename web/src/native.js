// The page's one road to the native program: the command bridge and the texts its failures show.
import { invoke as shellInvoke } from "./shell/glue.js";

export const DEFAULT_FALLBACK = "Не удалось выполнить действие. Попробуйте ещё раз.";

// Only these codes have a text of their own; the native detail after the code is never shown.
export const ERROR_TEXTS = new Map([
  ["NETWORK_UNAVAILABLE", "Не удалось установить соединение с сервером. Проверьте интернет и попробуйте ещё раз."],
  ["UNAUTHORIZED", "Доступ к группе отозван. Подключите устройство заново."],
  ["DISCONNECTED", "Нет подключения к группе. Подключите устройство заново."],
  ["BUSY", "Буфер обмена занят другим приложением. Повторите действие через несколько секунд."],
  ["CLIPBOARD_UNAVAILABLE", "Не удалось запустить синхронизацию буфера. Перезапустите приложение и попробуйте снова."],
  ["RATE_LIMITED", "Слишком много передач или запросов. Подождите минуту и повторите попытку."],
  ["GROUP_DEVICE_LIMIT", "В группе уже 10 устройств. Отключите одно из них перед добавлением нового."],
  ["INVALID_INVITE", "Код приглашения неверен или срок его действия истёк. Создайте новый код на первом устройстве."],
]);

// Each method hands back the invoke function's own promise: the bridge converts, checks, retries and
// catches nothing, so a rejection reaches App exactly as the native side sent it.
export function createNativeApi(invoke) {
  return {
    state: () => invoke("state"),
    createGroup: (name) => invoke("create_group", { name }),
    joinGroup: (code, name) => invoke("join_group", { code, name }),
    pairingStatus: () => invoke("pairing_status"),
    listDevices: () => invoke("list_devices"),
    issueInvite: () => invoke("issue_invite"),
    cancelInvite: () => invoke("cancel_invite"),
    listPendingPairings: () => invoke("list_pending_pairings"),
    approvePairing: (id) => invoke("approve_pairing", { id }),
    rejectPairing: (id) => invoke("reject_pairing", { id }),
    revokeDevice: (id) => invoke("revoke_device", { id }),
    renameSelf: (name) => invoke("rename_self", { name }),
    // A feed read without a cursor must not carry the key at all.
    getFeed: (cursor) => invoke("get_feed", cursor === undefined ? {} : { cursor }),
    sendText: (text, ttlSeconds) => invoke("send_text", { text, ttlSeconds }),
    copyText: (transfer) => invoke("copy_text", { transfer }),
    setClipboardWatching: (enabled) => invoke("set_clipboard_watching", { enabled }),
    pickFiles: () => invoke("pick_files"),
    takeSharedPayload: () => invoke("take_shared_payload"),
    sendFiles: (sourceIds, ttlSeconds) => invoke("send_files", { sourceIds, ttlSeconds }),
    downloadFile: (transferId, fileId) => invoke("download_file", { transferId, fileId }),
    logout: () => invoke("logout"),
  };
}

// A host object, when one is installed, replaces the command calls only; events always come from the
// window shell.
export function getNativeApi() {
  const host = typeof window === "undefined" ? undefined : window.__LINDEVAR_NATIVE__;
  if (host) return host;
  return createNativeApi((cmd, args) => shellInvoke(cmd, args));
}

function errorTextOf(error) {
  if (error instanceof Error) return typeof error.message === "string" ? error.message : "";
  return typeof error === "string" ? error : "";
}

export function errorMessage(error, fallback = DEFAULT_FALLBACK) {
  const text = errorTextOf(error);
  const colon = text.indexOf(":");
  const code = colon === -1 ? text : text.slice(0, colon);
  return ERROR_TEXTS.get(code) ?? fallback;
}

import { useEffect, useMemo, useRef, useState } from "react";
import { listen, onResume } from "./shell/glue.js";
import { subscribeAll } from "./subscriptions.js";
import { errorMessage, getNativeApi } from "./native.js";
import { putFirst, workspaceLists } from "./lists.js";
import { readDate } from "./fields.js";
import { PanelGuard } from "./PanelGuard.jsx";
import { DEFAULT_FILE_TTL_SECONDS, DEFAULT_TEXT_TTL_SECONDS, POLL_INTERVAL_MS } from "./constants.js";
import { PairingScreen } from "./PairingScreen.jsx";
import { InviteDialog } from "./InviteDialog.jsx";
import { FeedColumn } from "./FeedColumn.jsx";
import { DevicesPanel } from "./DevicesPanel.jsx";

const STARTUP_FAILURE = "Не удалось открыть сохранённое подключение";
const SHARE_FAILURE = "Не удалось отправить содержимое из меню «Поделиться». Повторим автоматически.";
const WATCHING_FALLBACK = "Не удалось изменить состояние синхронизации. Перезапустите приложение и попробуйте снова.";
const NO_CODE = "······";
const CONFIRMATION_HELP =
  "На первом устройстве откройте «Общий буфер», найдите запрос подключения, сравните проверочный код и нажмите «Подтвердить». Это окно обновится автоматически.";
const WATCHING_ON_STATUS =
  "Синхронизация текста включена: копируйте на одном устройстве и вставляйте на другом. Текст удаляется через 15 минут, если его не заменили.";
const WATCHING_OFF_STATUS =
  "Синхронизация текста приостановлена. Новые копирования не отправляются и не принимаются автоматически.";

function isNonEmptyText(value) {
  return typeof value === "string" && value.length > 0;
}

function hasFiles(payload) {
  return Array.isArray(payload?.files) && payload.files.length > 0;
}

// A date that cannot be read keeps the invite usable rather than issuing a new one on every click.
function inviteExpired(invite) {
  const expiresAt = readDate(invite?.expiresAt);
  return expiresAt !== null && expiresAt.getTime() <= Date.now();
}

// The waiting screen's code, or the placeholder when there is none to show.
function verificationCodeOf(pairing) {
  const code = pairing?.verificationCode;
  return typeof code === "string" ? code : NO_CODE;
}

function screenOf(snapshot) {
  if (snapshot === null) return "loading";
  if (snapshot.status === "disconnected" || snapshot.status === "revoked") return "pairing";
  if (snapshot.status === "pending") return "waiting";
  return "main";
}

function waitingLine(pairing) {
  if (pairing?.status === "expired") return "Срок запроса истёк.";
  if (pairing?.status === "rejected") return "Запрос отклонён.";
  return "Сравните этот код на обоих устройствах.";
}

export function App() {
  const [api] = useState(getNativeApi);
  const [snapshot, setSnapshot] = useState(null);
  const [pairing, setPairing] = useState(null);
  const [devices, setDevices] = useState([]);
  const [pendingRequests, setPendingRequests] = useState([]);
  const [feed, setFeed] = useState([]);
  const [invite, setInvite] = useState(null);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [errorText, setErrorText] = useState(null);

  const sharedPayload = useRef(null);
  const sharePassRunning = useRef(false);
  const startupDone = useRef(false);
  // Mirrors the status synchronously, so a change is seen before React redraws.
  const status = useRef(undefined);
  // Counts departures from "trusted": an invite requested before one belongs to a group the page left.
  const trustEpoch = useRef(0);

  // Every function here uses only the bridge, state setters and refs, so one set serves the page's life.
  const flows = useMemo(() => {
    const showFirst = (item) => setFeed((current) => putFirst(item, current));

    const applySnapshot = (next) => {
      const left = status.current === "trusted" && next?.status !== "trusted";
      status.current = next?.status;
      setSnapshot(next);
      if (left) {
        trustEpoch.current += 1;
        setInvite(null);
        setInviteOpen(false);
      }
    };

    const readState = async () => applySnapshot(await api.state());

    const refreshWorkspace = async () => {
      const [deviceList, requests, feedResult] = await Promise.all([
        api.listDevices(),
        api.listPendingPairings(),
        api.getFeed(),
      ]);
      // Checked before any list changes: one answer of the wrong shape fails the whole refresh,
      // and all three lists stay as they were.
      const lists = workspaceLists(deviceList, requests, feedResult);
      setDevices(lists.devices);
      setPendingRequests(lists.requests);
      if (lists.requests.length > 0) {
        setInviteOpen(false);
        setInvite(null);
      }
      setFeed(lists.items);
    };

    const openNewInvite = async () => {
      const epoch = trustEpoch.current;
      const issued = await api.issueInvite();
      if (epoch !== trustEpoch.current) return;
      setInvite(issued);
      setInviteOpen(true);
    };

    const runAction = async (action, fallback) => {
      setBusy(true);
      setErrorText(null);
      try {
        await action();
      } catch (error) {
        setErrorText(errorMessage(error, fallback));
      } finally {
        setBusy(false);
      }
    };

    // Copy and download stay outside runAction, yet their failures still reach the alert.
    const showFailure = (promise) => {
      promise.catch((error) => setErrorText(errorMessage(error)));
      return promise;
    };

    // What the page shows of the native side, read afresh: at start-up, and after the bridge came back.
    const readAll = async () => {
      const next = await api.state();
      applySnapshot(next);
      if (next.status === "trusted") await refreshWorkspace();
      else if (next.status === "pending") setPairing(await api.pairingStatus());
    };

    return {
      applySnapshot,
      refreshWorkspace,
      runAction,

      startup: async () => {
        try {
          await readAll();
        } catch {
          setErrorText(STARTUP_FAILURE);
        }
      },

      onDeviceEvent: async () => {
        try {
          const next = await api.state();
          applySnapshot(next);
          if (next.status === "trusted") await refreshWorkspace();
        } catch (error) {
          setErrorText(errorMessage(error));
        }
      },

      // The bridge came back after a loss: what the page missed is read again, as at start-up.
      onResumed: async () => {
        try {
          await readAll();
        } catch (error) {
          setErrorText(errorMessage(error));
        }
      },

      onWatchingChanged: async () => {
        try {
          await readState();
        } catch (error) {
          setErrorText(errorMessage(error));
        }
      },

      pollPairing: async () => {
        try {
          const result = await api.pairingStatus();
          setPairing(result);
          if (result.status === "approved" && result.bootstrap) {
            await readState();
            await refreshWorkspace();
          }
        } catch (error) {
          setErrorText(errorMessage(error));
        }
      },

      // One pass of handing content shared into the app to the group; `stopped` tells a pass that
      // its loop has ended.
      forwardSharedPayload: async (stopped) => {
        if (stopped() || sharePassRunning.current) return;
        sharePassRunning.current = true;
        try {
          if (sharedPayload.current === null) {
            const taken = await api.takeSharedPayload();
            if (isNonEmptyText(taken?.text) || hasFiles(taken)) sharedPayload.current = { ...taken };
          }
          const held = sharedPayload.current;
          if (held === null) return;
          if (isNonEmptyText(held.text)) {
            showFirst(await api.sendText(held.text, DEFAULT_TEXT_TTL_SECONDS));
            held.text = null;
          }
          if (hasFiles(held)) {
            const sourceIds = held.files.map((file) => file.sourceId);
            showFirst(await api.sendFiles(sourceIds, DEFAULT_FILE_TTL_SECONDS));
            held.files = [];
          }
          sharedPayload.current = null;
          setErrorText(null);
        } catch {
          setErrorText(SHARE_FAILURE);
        } finally {
          sharePassRunning.current = false;
        }
      },

      onCreate: (name) =>
        runAction(async () => {
          await api.createGroup(name);
          await readState();
          await refreshWorkspace();
          await openNewInvite();
        }),

      onJoin: (code, name) =>
        runAction(async () => {
          setPairing(await api.joinGroup(code, name));
          await readState();
        }),

      reconnect: () =>
        runAction(async () => {
          await api.logout();
          setPairing(null);
          await readState();
        }),

      setWatching: (enabled) =>
        runAction(async () => applySnapshot(await api.setClipboardWatching(enabled)), WATCHING_FALLBACK),

      connectDevice: (remembered) =>
        runAction(async () => {
          if (remembered == null || inviteExpired(remembered)) await openNewInvite();
          else setInviteOpen(true);
        }),

      logout: () =>
        runAction(async () => {
          await api.logout();
          await readState();
        }),

      onCloseInvite: () => setInviteOpen(false),

      onCancelInvite: () =>
        runAction(async () => {
          await api.cancelInvite();
          setInvite(null);
          setInviteOpen(false);
        }),

      onSend: (text, ttlSeconds) => runAction(async () => showFirst(await api.sendText(text, ttlSeconds))),

      onCopy: (item) => showFailure(api.copyText(item)),

      onPickFiles: () => api.pickFiles(),

      onSendFiles: async (sourceIds, ttlSeconds) => {
        const item = await api.sendFiles(sourceIds, ttlSeconds);
        showFirst(item);
        return item;
      },

      onDownloadFile: (transferId, fileId) => showFailure(api.downloadFile(transferId, fileId)),

      onApprove: (id) =>
        runAction(async () => {
          await api.approvePairing(id);
          await refreshWorkspace();
        }),

      onReject: (id) =>
        runAction(async () => {
          await api.rejectPairing(id);
          await refreshWorkspace();
        }),

      onRevoke: (id) =>
        runAction(async () => {
          await api.revokeDevice(id);
          await refreshWorkspace();
        }),
    };
  }, [api]);

  // Strict mode mounts twice; the chain still runs once for the page.
  useEffect(() => {
    if (startupDone.current) return;
    startupDone.current = true;
    flows.startup();
  }, [flows]);

  useEffect(() => {
    const stopDeviceEvents = subscribeAll(listen, ["device-event"], () => flows.onDeviceEvent());
    const stopWatchingEvents = subscribeAll(listen, ["clipboard-watching-changed"], () => flows.onWatchingChanged());
    const stopResumes = onResume(() => flows.onResumed());
    return () => {
      stopDeviceEvents();
      stopWatchingEvents();
      stopResumes();
    };
  }, [flows]);

  const statusNow = snapshot?.status;
  const platform = snapshot?.platform;

  const polling = statusNow === "pending";
  useEffect(() => {
    if (!polling) return undefined;
    const timer = setInterval(() => flows.pollPairing(), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [polling, flows]);

  const forwarding = statusNow === "trusted" && platform === "android";
  useEffect(() => {
    if (!forwarding) return undefined;
    let stopped = false;
    const isStopped = () => stopped;
    flows.forwardSharedPayload(isStopped);
    const timer = setInterval(() => flows.forwardSharedPayload(isStopped), POLL_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [forwarding, flows]);

  const alert = isNonEmptyText(errorText) ? (
    <div role="alert" className="error">
      {errorText}
    </div>
  ) : null;

  switch (screenOf(snapshot)) {
    case "loading":
      return (
        <main className="center">
          <p>Открываем приложение…</p>
        </main>
      );

    case "pairing":
      return (
        <>
          {alert}
          <PanelGuard data={[snapshot]}>
            <PairingScreen busy={busy} onCreate={flows.onCreate} onJoin={flows.onJoin} />
          </PanelGuard>
        </>
      );

    case "waiting":
      return (
        <main className="center card">
          <span className="eyebrow">Ожидаем подтверждение</span>
          <h1 data-testid="pairing-verification">{verificationCodeOf(pairing)}</h1>
          <p>{waitingLine(pairing)}</p>
          {pairing?.status === "pending" ? (
            <p data-testid="pairing-confirmation-help">{CONFIRMATION_HELP}</p>
          ) : null}
          {alert}
          <button data-testid="pairing-reset" disabled={busy} onClick={flows.reconnect}>
            Подключиться заново
          </button>
        </main>
      );

    default: {
      const onWindows = platform === "windows";
      const watching = snapshot.clipboardWatching === true;
      return (
        <main className="app-shell">
          <header className="topbar">
            <div>
              <span className="eyebrow">Lindevar</span>
              <h1>Общий буфер</h1>
            </div>
            <div className="row">
              {onWindows ? (
                <button
                  className="quiet"
                  data-testid="clipboard-watching"
                  disabled={busy}
                  onClick={() => flows.setWatching(!watching)}
                >
                  {watching ? "Приостановить буфер" : "Продолжить буфер"}
                </button>
              ) : null}
              <button className="quiet" disabled={busy} onClick={() => flows.connectDevice(invite)}>
                Подключить устройство
              </button>
              <button className="quiet" onClick={flows.logout}>
                Выйти
              </button>
            </div>
          </header>
          {alert}
          {onWindows ? (
            <p className="clipboard-status" data-testid="clipboard-status">
              {watching ? WATCHING_ON_STATUS : WATCHING_OFF_STATUS}
            </p>
          ) : null}
          {invite != null && inviteOpen ? (
            <PanelGuard data={[invite]} onDismiss={flows.onCloseInvite}>
              <InviteDialog invite={invite} busy={busy} onClose={flows.onCloseInvite} onCancel={flows.onCancelInvite} />
            </PanelGuard>
          ) : null}
          <div className="workspace">
            <PanelGuard data={[feed]}>
              <FeedColumn
                items={feed}
                onSend={flows.onSend}
                onCopy={flows.onCopy}
                filesEnabled={platform === "windows" || platform === "android"}
                onPickFiles={flows.onPickFiles}
                onSendFiles={flows.onSendFiles}
                onDownloadFile={flows.onDownloadFile}
              />
            </PanelGuard>
            <PanelGuard data={[devices, pendingRequests]}>
              <DevicesPanel
                devices={devices}
                pending={pendingRequests}
                onApprove={flows.onApprove}
                onReject={flows.onReject}
                onRevoke={flows.onRevoke}
              />
            </PanelGuard>
          </div>
        </main>
      );
    }
  }
}

export default App;

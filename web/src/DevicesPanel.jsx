import { entryKey, isTrue, shownText } from "./fields.js";
import { recordsOf } from "./lists.js";

// The group's devices and the pairing requests waiting for this device's approval. Nothing here
// is ever disabled: the page runs each action and shows its failure.
export function DevicesPanel({ devices, pending, onApprove, onReject, onRevoke }) {
  const requests = recordsOf(pending);
  return (
    <aside className="side-panel">
      <section>
        <h2>Устройства</h2>
        <ul className="device-list" data-testid="devices-list">
          {recordsOf(devices).map((device, index) => (
            <li key={entryKey(device.id, index)}>
              <span
                className={isTrue(device.online) ? "presence online" : "presence"}
                aria-label={isTrue(device.online) ? "В сети" : "Не в сети"}
              />
              <span>
                <strong>{shownText(device.name)}</strong>
                <small>
                  {shownText(device.platform)}
                  {isTrue(device.isCurrent) ? " · это устройство" : ""}
                </small>
              </span>
              {!isTrue(device.isCurrent) && (
                <button
                  className="quiet danger"
                  data-testid="device-revoke"
                  onClick={() => onRevoke(device.id)}
                >
                  Отключить
                </button>
              )}
            </li>
          ))}
        </ul>
      </section>
      {requests.length > 0 && (
        <section>
          <h2>Ждут подтверждения</h2>
          <p>Сравните проверочный код со вторым устройством. Если он совпадает, нажмите «Подтвердить».</p>
          {requests.map((request, index) => (
            <div className="pending" key={entryKey(request.id, index)}>
              <b data-testid="pairing-verification">{shownText(request.verificationCode)}</b>
              <div className="row">
                <button data-testid="pairing-approve" onClick={() => onApprove(request.id)}>
                  Подтвердить
                </button>
                <button className="quiet" onClick={() => onReject(request.id)}>
                  Отклонить
                </button>
              </div>
            </div>
          ))}
        </section>
      )}
    </aside>
  );
}

export default DevicesPanel;

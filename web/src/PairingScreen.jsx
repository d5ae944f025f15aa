import { useState } from "react";
import { DEVICE_NAME_MAX_LENGTH } from "./constants.js";

// The screen of a device without a group: create one, or ask to join one with an invite code.
// Both forms edit the same device name; texts go out exactly as typed.
export function PairingScreen({ busy, onCreate, onJoin }) {
  const [deviceName, setDeviceName] = useState("");
  const [inviteCode, setInviteCode] = useState("");

  const submitCreate = (event) => {
    event.preventDefault();
    onCreate(deviceName);
  };
  const submitJoin = (event) => {
    event.preventDefault();
    onJoin(inviteCode, deviceName);
  };
  const nameField = (
    <input
      type="text"
      value={deviceName}
      maxLength={DEVICE_NAME_MAX_LENGTH}
      required
      onChange={(event) => setDeviceName(event.target.value)}
    />
  );

  return (
    <main className="pairing-shell">
      <header>
        <span className="eyebrow">Lindevar</span>
        <h1>Передавайте текст и файлы между своими устройствами</h1>
        <p>Создайте новую группу или подключитесь по коду с другого устройства.</p>
      </header>
      <div className="pairing-grid">
        <form className="card" onSubmit={submitCreate}>
          <h2>Новая группа</h2>
          <label>
            Имя этого устройства
            {nameField}
          </label>
          <button data-testid="create-group" disabled={busy}>
            Создать группу
          </button>
        </form>
        <form className="card" onSubmit={submitJoin}>
          <h2>Подключиться</h2>
          <label>
            Код приглашения
            <input
              type="text"
              value={inviteCode}
              autoCapitalize="characters"
              required
              onChange={(event) => setInviteCode(event.target.value)}
            />
          </label>
          <label>
            Имя этого устройства
            {nameField}
          </label>
          <button data-testid="join-group" disabled={busy}>
            Запросить подключение
          </button>
        </form>
      </div>
    </main>
  );
}

export default PairingScreen;

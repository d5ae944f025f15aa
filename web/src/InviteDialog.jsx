import { useLayoutEffect, useRef } from "react";
import { shownText } from "./fields.js";
import { formatExpiryTime } from "./format.js";

// The invite code for a second device, in the platform's modal dialog. The dialog is open exactly
// while the component is mounted; the page decides when it goes.
export function InviteDialog({ invite, busy, onClose, onCancel }) {
  const dialogRef = useRef(null);
  const expiry = formatExpiryTime(invite.expiresAt);

  // Opened before the first paint: a `.card` is a grid, which would otherwise show the closed
  // dialog in the page flow for one frame.
  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog.open) dialog.showModal();
    return () => {
      if (dialog.open) dialog.close();
    };
  }, []);

  // Escape: the page hides the dialog itself, exactly as "Закрыть" does.
  const handleCancel = (event) => {
    event.preventDefault();
    onClose();
  };
  // The platform may still close the dialog on its own (a repeated Escape without a user
  // gesture cannot be cancelled); the page must then hide it too. A close that this component
  // made itself arrives when the dialog is gone or (after a remount) open again.
  const handleClose = () => {
    const dialog = dialogRef.current;
    if (dialog && !dialog.open) onClose();
  };

  return (
    <dialog
      ref={dialogRef}
      className="invite-dialog card"
      aria-labelledby="invite-title"
      onCancel={handleCancel}
      onClose={handleClose}
    >
      <span className="eyebrow">Подключение устройства</span>
      <h2 id="invite-title">Введите этот код на втором устройстве</h2>
      <output className="invite-code" data-testid="pairing-code">
        {shownText(invite.code)}
      </output>
      <ol>
        <li>Откройте Lindevar на втором устройстве и выберите «Подключиться».</li>
        <li>Введите код приглашения и имя устройства.</li>
        <li>Сравните проверочные коды на двух устройствах и нажмите «Подтвердить» на этом.</li>
      </ol>
      {/* Without a time it can name, the line would only mislead. */}
      {expiry !== null && (
        <p className="invite-expiry">Код действует до {expiry}. После истечения создайте новое приглашение.</p>
      )}
      <div className="row">
        <button className="quiet" disabled={busy} onClick={() => onCancel()}>
          Отменить приглашение
        </button>
        <button onClick={() => onClose()}>Закрыть</button>
      </div>
    </dialog>
  );
}

export default InviteDialog;

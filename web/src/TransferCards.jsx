import { entryKey, shownByteCount, shownText } from "./fields.js";
import { formatLocalTime, formatSize } from "./format.js";
import { recordsOf } from "./lists.js";

// A failed copy or download is the page's to report; the card leaves the rejection unused
// rather than let it surface as an unhandled one.
function ignoreOutcome(result) {
  Promise.resolve(result).catch(() => {});
}

function CardHeader({ transfer }) {
  return (
    <header>
      <strong>{shownText(transfer.senderName)}</strong>
      <time>{formatLocalTime(transfer.createdAt)}</time>
    </header>
  );
}

export function TextTransferCard({ transfer, onCopy }) {
  return (
    <article className="transfer-card">
      <CardHeader transfer={transfer} />
      <pre>{shownText(transfer.text)}</pre>
      {/* The whole item goes back: copying needs its id and expiry as well as the text. */}
      <button className="quiet" data-testid="text-copy" onClick={() => ignoreOutcome(onCopy(transfer))}>
        Копировать
      </button>
    </article>
  );
}

export function FileTransferCard({ transfer, onDownload }) {
  return (
    <article className="transfer-card" data-testid="file-transfer">
      <CardHeader transfer={transfer} />
      <ul className="file-list">
        {recordsOf(transfer.files).map((file, index) => (
          <li key={entryKey(file.id, index)}>
            <span>
              <strong>{shownText(file.name)}</strong>
              <small>{shownByteCount(file.size) === null ? "" : formatSize(file.size)}</small>
            </span>
            <button
              className="quiet"
              data-testid="file-download"
              onClick={() => ignoreOutcome(onDownload(transfer.id, file.id))}
            >
              Скачать
            </button>
          </li>
        ))}
      </ul>
    </article>
  );
}

import { useState } from "react";
import { DEFAULT_FILE_TTL_SECONDS, TTL_CHOICES_SECONDS } from "./constants.js";
import { entryKey, shownText } from "./fields.js";
import { isRecord } from "./lists.js";
import { formatMebibytes, totalBytes, ttlChoiceLabel } from "./format.js";

// "Хранить" with a select of the times to live, for the composer and the file panel; the value
// is in seconds.
export function TtlSelect({ testId, seconds, onChange }) {
  return (
    <label>
      Хранить{" "}
      <select data-testid={testId} value={seconds} onChange={(event) => onChange(Number(event.target.value))}>
        {TTL_CHOICES_SECONDS.map((choice) => (
          <option key={choice} value={choice}>
            {ttlChoiceLabel(choice)}
          </option>
        ))}
      </select>
    </label>
  );
}

// Picks files and sends the current selection. A rejected pick or send keeps the selection, so
// the same files can be sent again at once; the page reports the failure, not this panel.
export function FileSendPanel({ onPick, onSend }) {
  const [selection, setSelection] = useState([]);
  const [ttlSeconds, setTtlSeconds] = useState(DEFAULT_FILE_TTL_SECONDS);

  const pick = () =>
    Promise.resolve(onPick()).then(
      (files) => {
        if (Array.isArray(files)) setSelection(files.filter(isRecord));
      },
      () => {},
    );
  // Empties whatever is selected when the send ends, also files picked while it ran.
  const send = () =>
    Promise.resolve(
      onSend(
        selection.map((file) => file.sourceId),
        ttlSeconds,
      ),
    ).then(
      () => setSelection([]),
      () => {},
    );

  return (
    <section className="file-send">
      <div className="row">
        <button type="button" className="quiet" data-testid="file-pick" onClick={pick}>
          Выбрать файлы
        </button>
        <TtlSelect testId="file-ttl" seconds={ttlSeconds} onChange={setTtlSeconds} />
      </div>
      {selection.length > 0 && (
        <>
          <ul className="selected-files">
            {selection.map((file, index) => (
              <li key={entryKey(file.sourceId, index)}>{shownText(file.name)}</li>
            ))}
          </ul>
          <button type="button" data-testid="file-send" onClick={send}>
            Отправить {selection.length} файл(ов) · {formatMebibytes(totalBytes(selection))} МиБ
          </button>
        </>
      )}
    </section>
  );
}

export default FileSendPanel;

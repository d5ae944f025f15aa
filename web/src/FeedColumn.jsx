import { useState } from "react";
import { DEFAULT_TEXT_TTL_SECONDS, TEXT_MAX_LENGTH } from "./constants.js";
import { FileSendPanel, TtlSelect } from "./FileSendPanel.jsx";
import { FileTransferCard, TextTransferCard } from "./TransferCards.jsx";
import { entryKey } from "./fields.js";
import { isTextTransfer, recordsOf } from "./lists.js";

// The composer, the file panel and the feed.
export function FeedColumn({ items, onSend, onCopy, filesEnabled, onPickFiles, onSendFiles, onDownloadFile }) {
  const [text, setText] = useState("");
  const [ttlSeconds, setTtlSeconds] = useState(DEFAULT_TEXT_TTL_SECONDS);
  const cards = recordsOf(items);

  // The page reports a failed send itself, so the text is emptied either way; the chosen time
  // to live stays.
  const submit = (event) => {
    event.preventDefault();
    Promise.resolve(onSend(text, ttlSeconds)).then(() => setText(""));
  };

  return (
    <section className="feed-column">
      <form className="composer" onSubmit={submit}>
        <textarea
          value={text}
          placeholder="Введите текст"
          maxLength={TEXT_MAX_LENGTH}
          required
          onChange={(event) => setText(event.target.value)}
        />
        <div className="row">
          <TtlSelect testId="text-ttl" seconds={ttlSeconds} onChange={setTtlSeconds} />
          <button data-testid="text-send">Отправить</button>
        </div>
      </form>
      {filesEnabled && <FileSendPanel onPick={onPickFiles} onSend={onSendFiles} />}
      <div className="feed-list" data-testid="feed">
        {cards.length === 0 && <p className="empty">Здесь появятся актуальные передачи.</p>}
        {cards.map((item, index) =>
          isTextTransfer(item) ? (
            <TextTransferCard key={entryKey(item.id, index)} transfer={item} onCopy={onCopy} />
          ) : (
            <FileTransferCard key={entryKey(item.id, index)} transfer={item} onDownload={onDownloadFile} />
          ),
        )}
      </div>
    </section>
  );
}

export default FeedColumn;

// Where the user writes: text, attached files (picked, dropped or pasted),
// the model, and the controls of a running turn.
import { memo, useEffect, useRef, useState, type ClipboardEvent, type RefObject } from 'react';
import { setScreenshotTarget } from '../app/page-state';
import { commands, failureMessage } from '../bridge';
import { currentLanguage } from '../i18n';
import { registerDropZone } from '../drops/file-drops';
import { TemplateChooser } from '../templates/TemplateChooser';
import type { Models } from './answers';
import {
  addPaths,
  checkComposer,
  dataUrlBase64,
  gatewayAttachment,
  namesOnlyFiles,
  pickedPaths,
  THUMBNAIL_EDGE,
  updateAttachment,
  type Attachment,
  type ComposerBlock,
  type ConnectionState,
} from './composer';
import type { TextKey, Translate } from './texts';
import type { Mode, Turn } from './types';

export interface ComposerProps {
  t: Translate;
  mode: Mode;
  turn: Turn | null;
  hasSession: boolean;
  sessionId?: string;
  connection: ConnectionState;
  models: Models;
  dropZone: RefObject<HTMLElement | null>;
  onSend: (text: string, attachments: Attachment[]) => void;
  onSteer: (text: string) => void;
  onStop: () => void;
  onForceAnswer: () => void;
  onCompact: () => void;
  onModel: (model: string) => void;
}

const BLOCK_TEXT: Record<ComposerBlock, TextKey> = {
  empty: 'composer.block.empty',
  sending: 'composer.block.sending',
  steerAttachments: 'composer.block.steerAttachments',
  cuaSteer: 'composer.block.cuaSteer',
  connection: 'composer.block.connection',
};

// Files dragged over the web view reach the zone under the pointer.
function useFileDrop(zone: RefObject<HTMLElement | null>, onPaths: (paths: string[]) => void) {
  const [over, setOver] = useState(false);
  const take = useRef(onPaths);
  take.current = onPaths;
  useEffect(() => {
    const element = zone.current;
    if (!element) return;
    return registerDropZone({ element, onDrop: (paths) => take.current(paths), onHover: setOver });
  }, [zone]);
  return over;
}

// A pasted file's bytes as the native side takes them.
function filePayload(file: File): Promise<{ name: string | null; dataBase64: string }> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ name: file.name || null, dataBase64: dataUrlBase64(String(reader.result)) });
    reader.onerror = () => reject(reader.error ?? new Error('the pasted file could not be read'));
    reader.readAsDataURL(file);
  });
}

function answeredPaths(answer: unknown): string[] {
  return Array.isArray(answer) ? answer.filter((path): path is string => typeof path === 'string') : [];
}

// The page may read what the user attached: thumbnails come from the file.
function grant(paths: string[]): Promise<unknown> {
  return paths.length > 0 ? commands.rendererFsAllowPaths({ items: paths.map((path) => ({ path })) }) : Promise.resolve();
}

// Drawn again only when its own props change, not at every streamed frame.
export const Composer = memo(function Composer(props: ComposerProps) {
  const { t, mode, turn } = props;
  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const field = useRef<HTMLTextAreaElement>(null);
  const [pasteError, setPasteError] = useState<string | null>(null);
  const dropping = useFileDrop(props.dropZone, (paths) => setAttachments((list) => addPaths(list, paths)));
  const sessionId = useRef(props.sessionId);
  sessionId.current = props.sessionId;

  // Each attachment once: an image gets its thumbnail, a document is parsed.
  const started = useRef(new Set<string>());
  useEffect(() => {
    for (const attachment of attachments) {
      if (started.current.has(attachment.id)) continue;
      started.current.add(attachment.id);
      const set = (fields: Partial<Attachment>) => setAttachments((list) => updateAttachment(list, attachment.id, fields));
      if (attachment.kind === 'image') {
        grant([attachment.path])
          .then(() =>
            commands.readImageDataUrl({ path: attachment.path, mimeType: attachment.mimeType, maxImageEdge: THUMBNAIL_EDGE }),
          )
          .then((url) => typeof url === 'string' && set({ thumbnail: url }))
          .catch(() => undefined);
      } else {
        set({ parse: { state: 'parsing' } });
        commands
          .parseAttachmentForContext({ attachment: gatewayAttachment(attachment), sessionId: sessionId.current })
          .then(() => set({ parse: { state: 'ready' } }))
          .catch((error) => set({ parse: { state: 'failed', error: failureMessage(error) } }));
      }
    }
  }, [attachments]);

  const attachPaths = (paths: string[]) =>
    grant(paths).then(() => setAttachments((list) => addPaths(list, paths)));

  // Pasted file data (an image copied in a page, say) is written to a batch
  // on disk; files copied in a file manager come as the clipboard's paths.
  const paste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    const pasted = event.clipboardData?.getData('text/plain') ?? '';
    if (files.length === 0 && pasted !== '' && !namesOnlyFiles(pasted)) return;
    event.preventDefault();
    setPasteError(null);
    const target = event.currentTarget;
    const fallBackToText = () => {
      if (pasted === '') return;
      const at = target.selectionStart ?? text.length;
      const end = target.selectionEnd ?? at;
      setText((current) => current.slice(0, at) + pasted + current.slice(end));
    };
    const taken =
      files.length > 0
        ? Promise.all(files.map(filePayload)).then((payloads) => commands.materializeClipboardFiles({ files: payloads }))
        : commands.readClipboardFilePaths();
    taken
      .then((answer) => {
        const paths = answeredPaths(answer);
        if (paths.length === 0) return fallBackToText();
        return attachPaths(paths);
      })
      .catch((error) => setPasteError(t('composer.pasteFailed', { message: failureMessage(error) })));
  };

  const check = checkComposer({ text, attachments, mode, turn, connection: props.connection });
  const hint = !check.ok && check.block !== 'empty' ? t(BLOCK_TEXT[check.block]) : null;

  const submit = () => {
    if (!check.ok) return;
    if (check.action === 'steer') props.onSteer(text.trim());
    else props.onSend(text.trim(), attachments);
    setText('');
    setAttachments([]);
    field.current?.focus();
  };

  // The native picker speaks the page's language; null means cancelled.
  const pick = () => {
    commands
      .pickNativeFiles({ language: currentLanguage(), multiple: true })
      .then((answer) => setAttachments((list) => addPaths(list, pickedPaths(answer))))
      .catch(() => undefined);
  };

  const running = turn !== null && turn.phase !== 'sending';

  // A finished screenshot is attached here, unless the composer is steering a
  // running turn, which takes no files.
  const takesFiles = useRef(!running);
  takesFiles.current = !running;
  useEffect(() => {
    setScreenshotTarget((path) => {
      if (!takesFiles.current) return false;
      setAttachments((list) => addPaths(list, [path]));
      return true;
    });
    return () => setScreenshotTarget(null);
  }, []);

  return (
    <div className={`composer${dropping ? ' dropping' : ''}`}>
      {dropping && <div className="drop-hint">{t('composer.drop')}</div>}
      {attachments.length > 0 && (
        <ul className="attachments" aria-label={t('composer.attach')}>
          {attachments.map((attachment) => (
            <li key={attachment.id} className={`attachment ${attachment.kind}`} title={attachment.path}>
              {attachment.thumbnail && <img className="attachment-thumbnail" src={attachment.thumbnail} alt="" />}
              <span>{attachment.name}</span>
              {attachment.parse && (
                <span
                  className={`attachment-parse ${attachment.parse.state}`}
                  title={attachment.parse.state === 'failed' ? attachment.parse.error : undefined}
                >
                  {attachment.parse.state === 'failed'
                    ? t('composer.parseFailed', { message: attachment.parse.error })
                    : t(attachment.parse.state === 'ready' ? 'composer.parsed' : 'composer.parsing')}
                </span>
              )}
              <button
                type="button"
                aria-label={t('composer.removeAttachment', { name: attachment.name })}
                onClick={() => setAttachments((list) => list.filter((entry) => entry.id !== attachment.id))}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={field}
        className="composer-input"
        rows={2}
        value={text}
        placeholder={running ? t('composer.placeholderSteer') : t('composer.placeholder')}
        aria-label={t('composer.placeholder')}
        onChange={(event) => setText(event.target.value)}
        onPaste={paste}
        onKeyDown={(event) => {
          if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          submit();
        }}
      />
      {hint && <p className="composer-hint">{hint}</p>}
      {pasteError && <p className="composer-hint">{pasteError}</p>}
      <div className="composer-bar">
        <div className="composer-tools">
          <button type="button" className="quiet" onClick={pick} disabled={running} title={t('composer.attach')}>
            {t('composer.attach')}
          </button>
          {mode !== 'cua' && <TemplateChooser sessionId={props.sessionId} />}
          {props.models.choices.length > 0 && (
            <label className="model-choice">
              <span>{t('composer.model')}</span>
              <select value={props.models.current ?? ''} onChange={(event) => props.onModel(event.target.value)}>
                {props.models.choices.map((model) => (
                  <option key={model.id} value={model.id}>
                    {model.label}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <div className="composer-actions">
          {props.hasSession && !running && mode !== 'cua' && (
            <button type="button" className="quiet" onClick={props.onCompact}>
              {t('composer.compact')}
            </button>
          )}
          {running && mode !== 'cua' && (
            <button type="button" className="quiet" onClick={props.onForceAnswer}>
              {t('composer.forceAnswer')}
            </button>
          )}
          {running && (
            <button type="button" className="danger" onClick={props.onStop}>
              {t('composer.stop')}
            </button>
          )}
          <button type="button" className="primary" disabled={!check.ok} onClick={submit}>
            {check.action === 'steer' ? t('composer.steer') : t('composer.send')}
          </button>
        </div>
      </div>
    </div>
  );
});

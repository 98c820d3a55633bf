// Where the user writes: text, attached files (picked or dropped), the model,
// and the controls of a running turn.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { setScreenshotTarget } from '../app/page-state';
import { commands } from '../bridge';
import { currentLanguage } from '../i18n';
import { registerDropZone } from '../drops/file-drops';
import type { Models } from './answers';
import { addPaths, checkComposer, pickedPaths, type Attachment, type ComposerBlock, type ConnectionState } from './composer';
import type { TextKey, Translate } from './texts';
import type { Mode, Turn } from './types';

export interface ComposerProps {
  t: Translate;
  mode: Mode;
  turn: Turn | null;
  hasSession: boolean;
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

export function Composer(props: ComposerProps) {
  const { t, mode, turn } = props;
  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const field = useRef<HTMLTextAreaElement>(null);
  const dropping = useFileDrop(props.dropZone, (paths) => setAttachments((list) => addPaths(list, paths)));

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
              <span>{attachment.name}</span>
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
        onKeyDown={(event) => {
          if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          submit();
        }}
      />
      {hint && <p className="composer-hint">{hint}</p>}
      <div className="composer-bar">
        <div className="composer-tools">
          <button type="button" className="quiet" onClick={pick} disabled={running} title={t('composer.attach')}>
            {t('composer.attach')}
          </button>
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
}

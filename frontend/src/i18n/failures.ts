// Native failure texts in the user's words: the managed-family replies
// ("managed_skill.error.<code>::<message>", "<family>.response_timeout", …)
// and the knowledge proxy's refusals. A text the table does not know is shown
// as it came, since it is already the service's or the system's own sentence.
import { failureMessage } from '../bridge/relay';
import { translate, type Language, type MessageKey } from './index';

const MANAGED_ERROR = /^managed_skill\.error\.([^:]*)::(.*?)(?:::validation:[A-Za-z0-9+/=]*)?$/s;
const FAMILY = '(?:managed_skill|agent_config|agent|hook|scheduled_task|steer)';
const FAMILY_REPLIES: Array<[RegExp, MessageKey]> = [
  [new RegExp(`^${FAMILY}\\.command_not_allowed$`), 'failure.commandNotAllowed'],
  [new RegExp(`^${FAMILY}\\.params_invalid$`), 'failure.commandNotAllowed'],
  [new RegExp(`^${FAMILY}\\.response_timeout$`), 'failure.runtimeTimeout'],
  [new RegExp(`^${FAMILY}\\.(?:response_channel_closed|response_lock_failed)$`), 'failure.runtimeGone'],
  [/^local Gateway (?:command channel is not ready|runtime is disabled)/, 'failure.runtimeNotRunning'],
  [/^local Gateway command queue timed out/, 'failure.runtimeBusy'],
];
const EXACT: Record<string, MessageKey> = {
  'skill.download.cache_unavailable': 'failure.skillDownloadLocal',
  'skill.download.cache_write_failed': 'failure.skillDownloadLocal',
  'skill.download.file_too_large': 'failure.skillDownloadTooLarge',
  'skill.download.integrity_invalid': 'failure.skillDownloadIntegrity',
  'skill.download.integrity_missing': 'failure.skillDownloadIntegrity',
  'skill.download.invalid_payload': 'failure.skillDownloadInvalid',
  'skill.download.invalid_skill_id': 'failure.skillDownloadInvalid',
  'skill.file_dialog_unavailable': 'failure.fileDialogUnavailable',
  'skill.source_ref_dispatch_failed': 'failure.runtimeNotRunning',
  'unsupported signed OSS upload URL': 'failure.ossUploadUrl',
  'unsupported signed OSS upload header': 'failure.ossUploadUrl',
  'invalid signed OSS upload header name': 'failure.ossUploadUrl',
  'invalid signed OSS upload header value': 'failure.ossUploadUrl',
  'invalid knowledge gateway base URL': 'failure.knowledgeBase',
  'unsupported knowledge gateway base URL': 'failure.knowledgeBase',
  'download target path is required': 'failure.downloadTarget',
  'download target path must be absolute': 'failure.downloadTarget',
  'download target path must include a file name': 'failure.downloadTarget',
  'download target exists and is not a file': 'failure.downloadTargetNotFile',
};
// A service's refusal as the native client words it: "<who> request failed: <detail>".
const SERVICE_REQUEST = /^Nemora[^:]* request failed: (.*)$/s;
const HTTP_ONLY = /^HTTP (\d{3})$/;
const HTTP_SAID = /^(.*) \(HTTP (\d{3})\)$/s;
const PREFIXES: Array<[string, MessageKey]> = [
  ['native OSS upload failed: ', 'failure.ossUpload'],
  ['native Stowra request failed: ', 'failure.knowledgeUnreachable'],
  ['native Stowra download failed: ', 'failure.knowledgeDownload'],
  ['native object-storage request failed: ', 'failure.knowledgeUnreachable'],
];

export function failureWords(language: Language, failure: unknown): string {
  const text = failureMessage(failure).trim();
  const managed = MANAGED_ERROR.exec(text);
  if (managed) {
    const message = managed[2].trim();
    return message ? translate(language, 'failure.runtimeRefused', { message }) : translate(language, 'failure.runtimeFailed');
  }
  for (const [pattern, key] of FAMILY_REPLIES) if (pattern.test(text)) return translate(language, key);
  if (EXACT[text]) return translate(language, EXACT[text]);
  for (const [prefix, key] of PREFIXES) {
    if (text.startsWith(prefix)) return translate(language, key, { detail: text.slice(prefix.length) });
  }
  return serviceWords(language, SERVICE_REQUEST.exec(text)?.[1] ?? text);
}

function serviceWords(language: Language, text: string): string {
  const only = HTTP_ONLY.exec(text);
  if (only) return translate(language, 'failure.serviceStatus', { status: only[1] });
  const said = HTTP_SAID.exec(text);
  if (said) return translate(language, 'failure.serviceSaid', { message: said[1].trim(), status: said[2] });
  return text;
}

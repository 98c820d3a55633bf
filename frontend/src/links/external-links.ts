// Links in the application: web, mail and phone links to other sites open in
// the system's handler; nothing else navigates the main window away.
import { logger } from '../logging';

export type LinkDecision = { kind: 'follow' } | { kind: 'open'; url: string } | { kind: 'block' };

const EXTERNAL_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function linkDecision(anchor: HTMLAnchorElement, current: URL): LinkDecision {
  const href = anchor.getAttribute('href') ?? '';
  if (href.trim() === '' || anchor.hasAttribute('download')) return { kind: 'follow' };
  const navigation = anchor.getAttribute('data-orvex-navigation');
  if (navigation === 'internal' || navigation === 'handled') return { kind: 'follow' };

  let target: URL;
  try {
    target = new URL(href, current);
  } catch {
    return { kind: 'block' };
  }
  const sameDocument =
    target.protocol === current.protocol &&
    target.host === current.host &&
    target.pathname === current.pathname &&
    target.search === current.search;
  if (sameDocument && target.hash !== '') return { kind: 'follow' };
  const otherOrigin = target.origin === 'null' || target.origin !== current.origin;
  if (otherOrigin && EXTERNAL_SCHEMES.has(target.protocol)) return { kind: 'open', url: target.href };
  return { kind: 'block' };
}

const log = logger('navigation');

export function installExternalLinkHandling(doc: Document = document): () => void {
  const handle = (event: MouseEvent) => {
    if (event.type === 'click' ? event.button !== 0 : event.button !== 1) return;
    const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!(anchor instanceof HTMLAnchorElement)) return;
    const decision = linkDecision(anchor, new URL(doc.location?.href ?? window.location.href));
    if (decision.kind === 'follow') return;
    event.preventDefault();
    if (decision.kind !== 'open') return;
    const shell = window.__ORVEX_BRIDGE__?.shell;
    const opening = shell ? shell.open(decision.url) : Promise.reject(new Error('the desktop shell is not available'));
    opening.catch((error: unknown) => {
      log.warn('external_navigation.open_failed', 'Opening a link in the default browser failed', {
        url: decision.url,
        error: String(error),
      });
    });
  };
  doc.addEventListener('click', handle, true);
  doc.addEventListener('auxclick', handle, true);
  return () => {
    doc.removeEventListener('click', handle, true);
    doc.removeEventListener('auxclick', handle, true);
  };
}

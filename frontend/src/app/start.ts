// The application mode's services that live as long as the page: page
// storage housekeeping, the native language, the Gateway's state, file
// drops, native events and the system-wide shortcuts.
import { commands, listen, onGatewayResync, refreshGatewayStatus, startGatewayTracking } from '../bridge';
import { startFileDrops } from '../drops/file-drops';
import { logger } from '../logging';
import { GlobalShortcuts } from '../keys/global-shortcuts';
import { deleteRetiredModelSettings, deleteRetiredStartupKeys, pageStorage } from '../storage/keys';
import { preferences } from '../storage/preferences';
import { activeSession, subscribePageState } from './page-state';
import { startScreenshot, takeScreenshot } from './screenshot';

const log = logger('app');

export const GLOBAL_SHORTCUTS = new GlobalShortcuts({
  api: () => window.__ORVEX_BRIDGE__?.globalShortcut,
  onScreenshot: () => void startScreenshot(),
  onAvailability: (availability) =>
    log.info('shortcut.screenshot_availability', 'Screenshot shortcut registration', { availability }),
});

function sendNativeLanguage(language: string): void {
  commands.setNativeAppLanguage({ language }).catch((error: unknown) => {
    log.warn('language.native_failed', 'Passing the language to the native side failed', { error: String(error) });
  });
}

function followMainWindowFocus(): void {
  const update = (focused: boolean) => void GLOBAL_SHORTCUTS.update({ focused });
  window.addEventListener('focus', () => update(true));
  window.addEventListener('blur', () => update(false));
  const bridgeWindow = window.__ORVEX_BRIDGE__?.window;
  if (bridgeWindow) {
    bridgeWindow.isFocused().then(update, () => update(document.hasFocus()));
  } else {
    update(document.hasFocus());
  }
}

function screenshotShortcut() {
  const binding = preferences().get().keyboardShortcuts.bindings.captureScreenshot;
  return binding.enabled ? binding.shortcut : null;
}

export function startApplicationServices(): void {
  const storage = pageStorage();
  deleteRetiredStartupKeys(storage);
  // The former model settings go at every configuration synchronisation.
  deleteRetiredModelSettings(storage);
  onGatewayResync(() => deleteRetiredModelSettings(pageStorage()));

  const store = preferences();
  sendNativeLanguage(store.get().language);
  store.subscribe((next, previous) => {
    if (next.language !== previous.language) sendNativeLanguage(next.language);
    if (next.keyboardShortcuts !== previous.keyboardShortcuts) {
      void GLOBAL_SHORTCUTS.update({ screenshot: screenshotShortcut() });
    }
  });
  window.addEventListener('pagehide', () => store.flush());

  void startGatewayTracking();
  void refreshGatewayStatus();
  void startFileDrops();

  void GLOBAL_SHORTCUTS.update({ screenshot: screenshotShortcut() });
  subscribePageState(() => void GLOBAL_SHORTCUTS.update({ cuaStreaming: activeSession('cua')?.streaming === true }));
  followMainWindowFocus();

  void listen('global:abort-cua', () => {
    const session = activeSession('cua');
    if (session) void commands.abortCua({ sessionId: session.sessionId }).catch(() => undefined);
  });
  void listen('global:cua-turn-escape', () => {
    const session = activeSession('cua');
    if (session?.streaming) void commands.abort({ sessionId: session.sessionId }).catch(() => undefined);
  });
  void listen<{ path?: unknown } | null>('screenshot:capture-completed', (message) => {
    const path = message.payload?.path;
    if (typeof path === 'string' && path !== '') takeScreenshot(path);
  });
  void listen('screenshot:capture-settled', () => void GLOBAL_SHORTCUTS.captureSettled());
}

// Key presses inside the application, dispatched in the page's fixed order.
import { useEffect, useRef } from 'react';
import { commands } from '../bridge';
import { isMacPlatform } from '../keys/bindings';
import { isTextField, pageKeyAction, type PageKeyAction } from '../keys/page-keys';
import { preferences } from '../storage/preferences';
import { activeSession, escapeLayer, openKeywordSearch } from './page-state';
import { startScreenshot } from './screenshot';
import { GLOBAL_SHORTCUTS } from './start';

export interface FrameControls {
  settingsOpen: boolean;
  setSettingsOpen(open: boolean): void;
  toggleDebugPanel(): void;
}

function perform(action: PageKeyAction, controls: FrameControls): void {
  const store = preferences();
  const mode = store.get().activeMode;
  switch (action.kind) {
    case 'swallow':
      return;
    case 'abortCua': {
      const session = activeSession(mode);
      if (session) void commands.abortCua({ sessionId: session.sessionId }).catch(() => undefined);
      return;
    }
    case 'switchMode':
      store.update({ activeMode: action.mode });
      return;
    case 'keywordSearch':
      openKeywordSearch();
      return;
    case 'captureScreenshot':
      void startScreenshot();
      return;
    case 'toggleSessionSidebar':
      store.update((prefs) => ({ leftSidebarOpen: !prefs.leftSidebarOpen }));
      return;
    case 'toggleFileSidebar':
      store.update((prefs) => ({ rightSidebarOpen: !prefs.rightSidebarOpen }));
      return;
    case 'toggleDebugPanel':
      controls.toggleDebugPanel();
      return;
    case 'openSettings':
      controls.setSettingsOpen(true);
      return;
    case 'closeDiff':
      escapeLayer('diff')?.();
      return;
    case 'cancelDialog':
      escapeLayer('dialog')?.();
      return;
    case 'closeSettings':
      controls.setSettingsOpen(false);
      return;
    case 'abortTurn': {
      const session = activeSession('cua');
      if (session) void commands.abort({ sessionId: session.sessionId }).catch(() => undefined);
      return;
    }
  }
}

export function usePageKeys(controls: FrameControls, signedIn: boolean): void {
  const latest = useRef(controls);
  latest.current = controls;

  useEffect(() => {
    const isMac = isMacPlatform();
    const onKey = (event: KeyboardEvent) => {
      const prefs = preferences().get();
      const action = pageKeyAction(event, {
        signedIn,
        isMac,
        shortcuts: prefs.keyboardShortcuts,
        showCuaEntry: prefs.showCuaEntry,
        mode: prefs.activeMode,
        diffOpen: escapeLayer('diff') !== null,
        dialogOpen: escapeLayer('dialog') !== null,
        settingsOpen: latest.current.settingsOpen,
        inTextField: isTextField(event.target),
        globalScreenshotActive: GLOBAL_SHORTCUTS.screenshotActive(),
      });
      if (!action) return;
      event.preventDefault();
      perform(action, latest.current);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [signedIn]);
}
